// The served directory and what a reload replaces: the directory opened and
// its files checked, --tag-pattern or its file read, the rules requests are
// planned with, and /health's verdict on the files.
#pragma once

#include <memory>
#include <string>

#include "core/unique_fd.h"
#include "serve/piece_cache.h"
#include "serve/server_state.h"

namespace stubtool::serving {

// DIR, opened to look names up in it (invalid, with errno, when it cannot be).
UniqueFd OpenDirectory(const std::string& path);

// Checks every file of `files`, says on standard error which are served and
// in what form, and asks `pieces` (if any) for their compressed pieces.
void ListFiles(const std::shared_ptr<ServedFiles>& files, tag::TagForm form, PieceCache* pieces);

// The pattern of --tag-pattern, or of --tag-pattern-file read now; null
// with the reason in `error` when there is none that can be used.
std::shared_ptr<const TagPattern> LoadPattern(const ServeOptions& options, std::string* error);

// What requests are answered with until the next reload.
std::shared_ptr<const Config> MakeConfig(const ServeOptions& options, std::shared_ptr<ServedFiles> files,
                                         std::shared_ptr<const TagPattern> pattern, PieceCache* pieces);

// The piece cache's settings from the options (and systemd's CACHE_DIRECTORY).
PieceCache::Settings PieceSettings(const ServeOptions& options);

// /health's answer, from the current files.
void UpdateHealth(Server* server);

// SIGHUP's work: the directory and the pattern file taken again.
void Reload(Server* server);

}  // namespace stubtool::serving
