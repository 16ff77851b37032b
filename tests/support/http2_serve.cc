// The HTTP/2 side of the test server: one nghttp2 server session per TLS
// connection. Each request is answered once its stream has ended, with the
// answer its handler wrote, collected whole.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_connection.h"
#include "tests/support/http_server.h"

namespace drumo::testing {
namespace {

// Lives as a node of the session's map, so its address stays put while other streams come and go;
// readBody relies on that through a raw pointer.
struct Stream {
  HttpRequest req;
  CollectedAnswer answer;
  size_t sent = 0;  // body bytes handed to the session
};

struct Session {
  std::function<void(HttpRequest&, CollectedAnswer&)> dispatch;
  std::map<int32_t, Stream> streams;
  std::string out;  // what the session has sent since the last write
};

// Recovers the Session that serveHttp2 registers as user data; the callbacks reach their shared
// state through it.
Session& of(void* user) { return *static_cast<Session*>(user); }

// Frames are gathered and written together, as servers that buffer their
// output do: a whole answer may then arrive in one read.
ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
  of(user).out.append(reinterpret_cast<const char*>(data), length);
  return static_cast<ssize_t>(length);
}

// Trailers also arrive as HEADERS but under another category, so they leave the stream's existing
// entry alone.
int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    of(user).streams[frame->hd.stream_id] = Stream{};
  }
  return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto it = of(user).streams.find(frame->hd.stream_id);
  if (it == of(user).streams.end()) return 0;
  HttpRequest& req = it->second.req;
  std::string key(reinterpret_cast<const char*>(name), namelen);
  std::string text(reinterpret_cast<const char*>(value), valuelen);
  if (key == ":method") {
    req.method = text;
  } else if (key == ":path") {
    req.target = text;
    req.path = text.substr(0, text.find('?'));
  } else if (key == ":authority") {
    // Stored as "host" so that Header("Host") finds it just as it does over HTTP/1.1.
    req.headers.emplace_back("host", text);
  } else if (!key.starts_with(':')) {
    // Pseudo headers not picked out above, such as :scheme, are dropped.
    req.headers.emplace_back(key, text);
  }
  return 0;
}

// Called repeatedly while nghttp2 builds DATA frames. A body of 40000 bytes with a length of 16384
// each time goes out as 16384, 16384 and 7232 bytes, the last call also flagging the end. An empty
// body copies nothing and flags the end at once.
ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source* source, void*) {
  Stream& s = *static_cast<Stream*>(source->ptr);
  size_t n = std::min(length, s.answer.body.size() - s.sent);
  std::memcpy(buf, s.answer.body.data() + s.sent, n);
  s.sent += n;
  if (s.sent == s.answer.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Runs the handler to completion on the connection's thread, so a slow one holds up the other
// streams. The body is only registered here; readBody hands it over later.
int respond(nghttp2_session* session, Session& h2, int32_t id, Stream& s) {
  h2.dispatch(s.req, s.answer);
  std::vector<std::string> texts;  // owns the lower-cased names and the values
  texts.push_back(std::to_string(s.answer.status));
  for (const auto& [name, value] : s.answer.headers) {
    std::string lower = name;
    // HTTP/2 demands lower-case field names, while handlers write "Content-Type".
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    texts.push_back(std::move(lower));
    texts.push_back(value);
  }
  auto nv = [](const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string kStatus = ":status";
  // Pointers are taken only now that texts is complete, since a later push_back could move the
  // strings. nghttp2 copies names and values on submission, so texts may go at return.
  std::vector<nghttp2_nv> headers = {nv(kStatus, texts[0])};
  // Names sit at odd indexes after the status: two headers make five texts, and i takes 1 and 3.
  for (size_t i = 1; i + 1 < texts.size(); i += 2) headers.push_back(nv(texts[i], texts[i + 1]));
  nghttp2_data_provider body{};
  body.source.ptr = &s;
  body.read_callback = readBody;
  return nghttp2_submit_response(session, id, headers.data(), headers.size(), &body);
}

// A GET without a body ends its stream with HEADERS, a request with one usually with DATA; both
// lead to the answer.
int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
    return 0;
  auto it = of(user).streams.find(frame->hd.stream_id);
  if (it == of(user).streams.end()) return 0;
  // The failure code makes nghttp2_session_mem_recv return an error, which ends the connection.
  return respond(session, of(user), frame->hd.stream_id, it->second) == 0
             ? 0
             : NGHTTP2_ERR_CALLBACK_FAILURE;
}

// The Stream must live until here, because readBody may still be reading its body.
int onClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  of(user).streams.erase(id);
  return 0;
}

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

}  // namespace

void HttpServer::serveHttp2(HttpConnection& connection) {
  Session h2{[this, &connection](HttpRequest& req, CollectedAnswer& answer) {
               ResponseWriter w(*this, connection, &answer);
               dispatch(req, connection, w);
             },
             {},
             {}};
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
  nghttp2_session_callbacks_set_send_callback(callbacks, onSend);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onClose);
  // nghttp2 refuses to send a header block over 64 KiB unless told otherwise;
  // tests send blocks up to and over the client's limit.
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return;
  }
  nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
  nghttp2_session* raw = nullptr;
  // The session keeps its own copy of callbacks and options, so both are freed right away. It
  // keeps only a pointer to h2, which is declared earlier and so outlives it.
  int rc = nghttp2_session_server_new2(&raw, callbacks, &h2, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rc != 0) return;
  std::unique_ptr<nghttp2_session, SessionDeleter> session(raw);

  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  // Only queues the SETTINGS frame that a server must send first; the loop's first pass writes it.
  if (nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, settings, 1) != 0) return;
  std::string buffer;
  while (nghttp2_session_send(session.get()) == 0 &&
         (nghttp2_session_want_read(session.get()) || nghttp2_session_want_write(session.get()))) {
    // Written before the blocking Read, as the client may be waiting for these bytes before it
    // sends more.
    if (!h2.out.empty() && !connection.Write(h2.out)) return;
    h2.out.clear();
    // Read appends, so old bytes left here would be fed to the session twice.
    buffer.clear();
    if (!connection.Read(buffer)) return;
    // Runs the callbacks above, and through onFrame the handlers, before it returns.
    if (nghttp2_session_mem_recv(session.get(), reinterpret_cast<const uint8_t*>(buffer.data()),
                                 buffer.size()) < 0)
      return;
  }
}

}  // namespace drumo::testing
