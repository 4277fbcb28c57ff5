#include "serve/served_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/refusals.h"
#include "serve/server_signals.h"

namespace stubtool::serving {

// DIR, opened to look names up in it. Serving needs only search permission
// (mode 711): without read permission it is opened for lookups alone, and
// cannot be listed.
UniqueFd OpenDirectory(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() && errno == EACCES) fd.Reset(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return fd;
}

// Checks every file, and says which can carry a tag and why the others
// cannot. Nothing stays mapped: a file is mapped on its first request.
void ListFiles(const std::shared_ptr<ServedFiles>& files, tag::TagForm form, PieceCache* pieces) {
  int directory = files->directory();
  if (!files->listable()) {
    std::cerr << "stubtool: the directory cannot be listed: each file is checked when first asked for\n";
    return;
  }
  std::vector<std::string> names;
  {
    UniqueFd copy(dup(directory));
    std::unique_ptr<DIR, int (*)(DIR*)> listing(copy.valid() ? fdopendir(copy.get()) : nullptr, &closedir);
    if (listing == nullptr) return;
    copy.Release();  // the listing's now
    rewinddir(listing.get());  // a copy of the descriptor shares its place in the listing
    while (dirent* entry = readdir(listing.get()))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (StopPending()) return;
    std::shared_ptr<const MappedVersion> version = files->Check(name);
    if (version == nullptr) {
      struct stat st;
      if (fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        std::cerr << "stubtool: not serving " << OneLine(name) << ": it cannot be opened and mapped\n";
      continue;
    }
    if (pieces != nullptr) pieces->Want(files, version->image);
    const ServedImage& image = version->image;
    const tag::SiteRefusal refusal = StampRefusal(image, form);
    if (refusal == tag::SiteRefusal::kNone)
      std::cerr << "stubtool: serving " << OneLine(name) << " (" << image.size << " bytes), tags stamped in the "
                << FormName(form) << " form\n";
    else
      std::cerr << "stubtool: serving " << OneLine(name) << " (" << image.size << " bytes) untagged only: "
                << OneLine(SiteRefusalText(name, refusal, image.site, form)) << "\n";
  }
}

std::shared_ptr<const TagPattern> LoadPattern(const ServeOptions& options, std::string* error) {
  std::string source = options.tag_pattern.value_or("");
  std::string where = "--tag-pattern " + source;
  if (options.tag_pattern_file) {
    where = "--tag-pattern-file " + *options.tag_pattern_file;
    UniqueFd fd(open(options.tag_pattern_file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = where + ": " + (!fd.valid() ? std::strerror(errno) : "not a regular file");
      return nullptr;
    }
    source.assign(kPatternFileBytes + 1, '\0');
    ssize_t n = read(fd.get(), source.data(), source.size());
    if (n < 0 || static_cast<size_t>(n) > kPatternFileBytes) {
      *error = where + ": " + (n < 0 ? std::strerror(errno) : "longer than " + Thousands(kPatternFileBytes) + " bytes");
      return nullptr;
    }
    source.resize(static_cast<size_t>(n));
    while (!source.empty() && (source.back() == '\n' || source.back() == '\r')) source.pop_back();
  }
  // An empty pattern (an unset variable in a unit file) would refuse every
  // tag: surely not what was meant.
  if (source.empty()) {
    *error = where + ": the pattern is empty";
    return nullptr;
  }
  std::string why;
  std::shared_ptr<const TagPattern> pattern = TagPattern::Compile(source, &why);
  if (pattern == nullptr) *error = where + ": " + why;
  return pattern;
}

std::shared_ptr<const Config> MakeConfig(const ServeOptions& options, std::shared_ptr<ServedFiles> files,
                                         std::shared_ptr<const TagPattern> pattern, PieceCache* pieces) {
  auto config = std::make_shared<Config>();
  config->files = std::move(files);
  config->pattern = std::move(pattern);
  config->rules.cache_control = options.cache_control;
  config->rules.form = options.tag_form;
  config->rules.offered = options.encodings;
  if (pieces != nullptr)
    config->rules.piece = [pieces](const ServedImage& image, Coding coding) {
      return pieces->Ready(image.content_digest, coding);
    };
  if (const TagPattern* allowed = config->pattern.get())
    config->rules.tag_allowed = [allowed](const std::string& tag) { return allowed->Matches(tag); };
  return config;
}

PieceCache::Settings PieceSettings(const ServeOptions& options) {
  PieceCache::Settings settings;
  settings.directory = options.cache_dir;
  // systemd's CacheDirectory= (several are separated by colons).
  const char* given = std::getenv("CACHE_DIRECTORY");
  if (settings.directory.empty() && given != nullptr)
    settings.directory = std::string(given).substr(0, std::string(given).find(':'));
  settings.max_bytes = options.cache_max_bytes;
  settings.codings = options.encodings;
  settings.threads = options.precompress_threads;
  return settings;
}

void UpdateHealth(Server* server) {
  std::shared_ptr<const Config> config = std::atomic_load(&server->config);
  std::string why = config->files->Unhealthy();
  {
    std::lock_guard<std::mutex> lock(server->health_mutex);
    server->unhealthy = why;
  }
  server->healthy = why.empty();
}

// SIGHUP: DIR resolved again (a symbolic link swapped to a new release
// takes effect), the pattern file read again. What cannot be used keeps
// what was, with one line. Downloads under way keep their file versions.
void Reload(Server* server) {
  const ServeOptions& options = server->options;
  std::shared_ptr<const Config> old = std::atomic_load(&server->config);
  std::shared_ptr<ServedFiles> files = old->files;
  UniqueFd directory = OpenDirectory(options.directory);
  if (!directory.valid()) {
    std::cerr << "stubtool: reload: cannot serve " << OneLine(options.directory) << ": " << std::strerror(errno)
              << "; still serving the directory opened before\n";
  } else {
    files = std::make_shared<ServedFiles>(std::move(directory));
    files->RememberChecks(*old->files);
    if (server->pieces != nullptr) server->pieces->RetryFailed();
    ListFiles(files, options.tag_form, server->pieces);
  }
  std::shared_ptr<const TagPattern> pattern = old->pattern;
  if (options.tag_pattern_file) {
    std::string error;
    std::shared_ptr<const TagPattern> fresh = LoadPattern(options, &error);
    if (fresh != nullptr) {
      pattern = fresh;
    } else {
      std::cerr << "stubtool: reload: " << OneLine(error) << "; keeping the pattern before\n";
    }
  }
  std::atomic_store(&server->config, MakeConfig(options, files, pattern, server->pieces));
  UpdateHealth(server);
  std::cerr << "stubtool: reloaded " << OneLine(options.directory) << std::endl;
}

}  // namespace stubtool::serving
