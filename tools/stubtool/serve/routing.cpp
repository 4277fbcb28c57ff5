#include "serve/routing.h"

#include <strings.h>

#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "serve/connection_guard.h"
#include "serve/delivery_watch.h"
#include "serve/piece_cache.h"
#include "serve/request_checks.h"
#include "serve/request_memory.h"
#include "serve/respond.h"
#include "serve/serve_request.h"

namespace stubtool::serving {

namespace {

const char* Field(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// Every line of the header field `name`, joined as one list (null when
// absent): If-None-Match over two lines is one list of tags.
struct JoinedField {
  const char* name;
  std::string value;
  int lines = 0;
};

// The fields wanted, each joined over its lines, in one pass over the head.
struct JoinedFields {
  JoinedField* fields;
  size_t count;
};

MHD_Result JoinLines(void* cls, MHD_ValueKind, const char* key, const char* value) {
  const JoinedFields* wanted = static_cast<const JoinedFields*>(cls);
  for (size_t i = 0; i < wanted->count; ++i) {
    JoinedField* field = &wanted->fields[i];
    if (strcasecmp(key, field->name) != 0) continue;
    if (field->lines++ > 0) field->value += ", ";
    field->value += value == nullptr ? "" : value;
  }
  return MHD_YES;
}

MHD_Result CollectField(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<std::vector<HeaderField>*>(cls)->push_back(HeaderField{key, value == nullptr ? "" : value});
  return MHD_YES;
}

// Through a trusted proxy: the client its X-Forwarded-For names, and the
// request's place in that client's cap (none left: answered 429).
void TakeForwardedClient(Server* server, MHD_Connection* connection, Exchange* exchange) {
  JoinedField forwarded{"X-Forwarded-For", {}};
  JoinedFields wanted{&forwarded, 1};
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &JoinLines, &wanted);
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  const IpAddress peer = IpAddress::From(info == nullptr ? nullptr : info->client_addr);
  bool named = false;
  const IpAddress client = server->trusted.Client(peer, forwarded.value, &named);
  if (named) {
    exchange->client = client.Text();
    exchange->via = peer.Text();
  }
  if (server->options.max_per_client == 0) return;
  std::string key = client.Key();
  if (server->guard.AdmitRequest(key)) {
    exchange->capped_key = std::move(key);
  } else {
    exchange->over_cap = true;
  }
}

// Checks a request head as it completes; false (and `*why` set) when it is
// to be refused and its connection closed.
bool HeadIsSound(MHD_Connection* connection, Exchange* exchange, const char* version, int* status,
                 std::string* why) {
  // The library ends the target at a zero byte, which would then serve a
  // shorter name or stamp a shorter tag: the version follows the target's
  // last byte and one blank.
  if (exchange->raw_target != nullptr && version != nullptr && version[0] != '\0' &&
      version != exchange->raw_target + exchange->target.size() + 1) {
    *status = 400;
    *why = "the request target holds a zero byte";
    return false;
  }
  // Kept by each worker thread, so a request's fields cost no allocation.
  thread_local std::vector<HeaderField> fields;
  fields.clear();
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectField, &fields);
  HeadVerdict verdict = CheckRequestHead(version == nullptr ? "" : version, fields);
  if (verdict.status == 0) return true;
  *status = verdict.status;
  *why = verdict.reason;
  return false;
}

}  // namespace

std::string MetricsPage(Server* server) {
  MetricsSnapshot values = server->metrics->Snapshot();
  values.open_connections = server->guard.open();
  values.refused_connections = server->guard.refused();
  values.log_dropped = server->log != nullptr ? server->log->Dropped() : 0;
  if (server->pieces != nullptr) {
    const PieceCache::Counts pieces = server->pieces->counts();
    values.pieces_pending = pieces.pending;
    values.pieces_built = pieces.built;
    values.pieces_reused = pieces.reused;
    values.piece_build_seconds = pieces.build_seconds;
    values.piece_bytes = pieces.bytes;
  }
  return RenderMetrics(values, server->build);
}

MHD_Result Answer(void* cls, MHD_Connection* connection, const char*, const char* method, const char* version,
                  const char*, size_t* upload_size, void** context) {
  Server* server = static_cast<Server*>(cls);
  Exchange* exchange = static_cast<Exchange*>(*context);
  if (exchange == nullptr) return MHD_NO;
  bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  bool allowed = head || std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
  // A GET or HEAD is answered once the whole request is in: queued any
  // earlier, the library could not read the next request on the connection
  // and would close it. Any other method is answered at once, and closing
  // is then what we want: its body is never read. So is a head refused.
  if (!exchange->headers_seen) {
    exchange->headers_seen = true;
    exchange->method = method;
    exchange->version = version;
    if (const char* referer = Field(connection, MHD_HTTP_HEADER_REFERER)) exchange->referer = referer;
    if (const char* agent = Field(connection, MHD_HTTP_HEADER_USER_AGENT)) exchange->user_agent = agent;
    if (exchange->link != nullptr) {
      server->guard.HeadDone(exchange->link);
      // A new request: the client has most likely read the previous response.
      if (server->delivery != nullptr) server->delivery->Check(exchange->link, false);
    }
    int status = 0;
    std::string why;
    if (!HeadIsSound(connection, exchange, version, &status, &why)) {
      if (server->metrics != nullptr) server->metrics->CountRefusal(Refusal::kMalformedHead);
      auto body = std::make_unique<Body>();
      PlanError(status, why, &body->plan);
      return Queue(server, connection, exchange, std::move(body), true);
    }
    if (exchange->target.size() > MaxTargetBytes(server->options.max_request_bytes)) {
      auto body = std::make_unique<Body>();
      PlanError(414, MaxTargetRefusal(exchange->target.size(), server->options.max_request_bytes), &body->plan);
      return Queue(server, connection, exchange, std::move(body), true);
    }
    if (exchange->link != nullptr && exchange->link->proxy) TakeForwardedClient(server, connection, exchange);
    // A body sent with a GET is not read: trickled, it would hold the
    // connection past any deadline for its head. Such a request is answered
    // at once and its connection closed.
    const char* length = Field(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    exchange->close = Field(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr ||
                      (length != nullptr && std::strspn(length, "0 \t") != std::strlen(length));
    if (allowed && !exchange->close) return MHD_YES;
  } else if (*upload_size != 0 || exchange->status != 0) {
    *upload_size = 0;  // any body the library still hands over is dropped
    return MHD_YES;
  }

  auto body = std::make_unique<Body>();
  ResponsePlan& plan = body->plan;
  if (!allowed) {
    PlanError(405, "only GET and HEAD are served", &plan);
    plan.headers.emplace_back("Allow", "GET, HEAD");
    return Queue(server, connection, exchange, std::move(body));
  }
  if (exchange->over_cap) {
    // The proxy's connection stays: it carries other clients' requests.
    PlanError(429, "too many requests at once from one client", &plan);
    plan.headers.emplace_back("Retry-After", "1");
    return Queue(server, connection, exchange, std::move(body));
  }
  std::shared_ptr<const Config> config = std::atomic_load(&server->config);
  RequestTarget target = ParseTarget(exchange->target);
  switch (target.kind) {
    case RequestTarget::kHealth:
      if (server->healthy.load()) {
        PlanError(200, "ok", &plan);
      } else {
        std::lock_guard<std::mutex> lock(server->health_mutex);
        PlanError(503, server->unhealthy, &plan);
      }
      return Queue(server, connection, exchange, std::move(body));
    case RequestTarget::kMetrics:
      if (!server->metrics_here) {
        PlanError(404, "no such file", &plan);
      } else {
        plan.status = 200;
        plan.text = MetricsPage(server);
        plan.headers.emplace_back("Content-Type", kMetricsContentType);
        plan.headers.emplace_back("Cache-Control", "no-store");
      }
      return Queue(server, connection, exchange, std::move(body));
    case RequestTarget::kNotFound:
      PlanError(404, "no such file", &plan);
      return Queue(server, connection, exchange, std::move(body));
    case RequestTarget::kBadQuery:
      if (server->metrics != nullptr) server->metrics->CountRefusal(Refusal::kMalformedQuery);
      PlanError(400, target.reason, &plan);
      return Queue(server, connection, exchange, std::move(body));
    case RequestTarget::kFile:
      break;
  }
  bool short_of = false;
  body->version = config->files->Get(target.name, &short_of);
  if (body->version == nullptr && short_of) {
    // The file may well be there: out of descriptors or memory, for now.
    PlanError(503, "the server is short of file descriptors or memory: try again", &plan);
    plan.headers.emplace_back("Retry-After", "1");
    return Queue(server, connection, exchange, std::move(body));
  }
  if (body->version == nullptr) {
    PlanError(404, "no such file", &plan);
    return Queue(server, connection, exchange, std::move(body));
  }
  JoinedField joined[] = {{MHD_HTTP_HEADER_IF_MATCH, {}},          {MHD_HTTP_HEADER_IF_NONE_MATCH, {}},
                          {MHD_HTTP_HEADER_IF_RANGE, {}},          {MHD_HTTP_HEADER_RANGE, {}},
                          {MHD_HTTP_HEADER_IF_MODIFIED_SINCE, {}}, {MHD_HTTP_HEADER_IF_UNMODIFIED_SINCE, {}},
                          {MHD_HTTP_HEADER_ACCEPT_ENCODING, {}}};
  JoinedFields wanted{joined, std::size(joined)};
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &JoinLines, &wanted);
  auto value = [](const JoinedField& field) { return field.lines > 0 ? field.value.c_str() : nullptr; };
  RequestFields fields;
  fields.head = head;
  fields.if_match = value(joined[0]);
  fields.if_none_match = value(joined[1]);
  fields.if_range = value(joined[2]);
  fields.range = value(joined[3]);
  fields.if_modified_since = value(joined[4]);
  fields.if_unmodified_since = value(joined[5]);
  fields.accept_encoding = value(joined[6]);
  PlanResponse(body->version->image, target, fields, config->rules, &plan);
  exchange->coding = plan.coding;
  if (plan.piece_missing && server->pieces != nullptr) {
    server->pieces->Want(config->files, body->version->image);
    if (server->metrics != nullptr && plan.coding == Coding::kIdentity) server->metrics->CountPieceNotReady();
  }
  if (server->metrics != nullptr) server->metrics->CountAnswer(target.has_tag, head, plan.status);
  if (plan.text.empty() && plan.status != 304) {
    exchange->counted = true;
    server->in_flight.fetch_add(1);
  }
  return Queue(server, connection, exchange, std::move(body));
}

}  // namespace stubtool::serving
