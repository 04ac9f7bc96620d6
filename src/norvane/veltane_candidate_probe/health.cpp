/*
 * Makes one health attempt against the candidate's loopback port and sorts the outcome into three:
 * a parsed JSON body, no value for a Runtime that may still be starting, or an error text. The
 * steps run in strict order, connect, send, read, check size and encoding, split head from body,
 * so the parser sees only valid UTF-8 text from a 200 answer.
 */
#include "norvane/veltane_candidate_probe/health.hpp"
#include "support/json/reader.hpp"
#include "support/os/clock.hpp"
#include "support/os/socket.hpp"
#include "support/text/text.hpp"

namespace veltane::candidate_probe {

// "HTTP/1.1 200 OK" matches; "HTTP/1.1 200" does not, as the space after the code is part of the
// test.
bool status_line_has_200(std::string_view line) { return line.find(" 200 ") != std::string_view::npos; }

std::expected<std::optional<json::Value>, std::string> candidate_health_get(std::uint16_t port) {
  // Taken before connecting: a connect that uses 200 ms leaves 1050 of the 1250 ms for sending and
  // reading.
  const auto deadline = os::monotonic_now() + kConnectTimeout + kReadTimeout;
  auto stream = os::TcpStream::connect_loopback(port, kConnectTimeout);
  if (!stream) {
    const os::ErrorKind kind = stream.error().kind;
    if (kind == os::ErrorKind::ConnectionRefused || kind == os::ErrorKind::TimedOut ||
        kind == os::ErrorKind::WouldBlock) {
      return std::nullopt;
    }
    return std::unexpected("Candidate probe health connection failed: " + stream.error().display());
  }
  if (auto set = stream->set_read_timeout(kReadTimeout); !set) {
    return std::unexpected("Unable to set candidate probe read timeout: " + set.error().display());
  }
  if (auto sent = stream->write_all(kHealthRequest, deadline); !sent) {
    return std::unexpected("Unable to request candidate health: " + sent.error().display());
  }
  auto response = stream->read_to_end(kMaxHealthResponseBytes, deadline);
  if (!response) return std::unexpected("Unable to read candidate health: " + response.error().display());
  if (response->size() > kMaxHealthResponseBytes) {
    return std::unexpected("Unable to read candidate health: response is larger than " +
                           std::to_string(kMaxHealthResponseBytes) + " bytes");
  }
  if (!text::is_valid_utf8(*response)) {
    return std::unexpected(std::string("Unable to read candidate health: stream did not contain valid UTF-8"));
  }
  const std::size_t blank = response->find("\r\n\r\n");
  if (blank == std::string::npos) return std::unexpected(std::string("Candidate health response is not valid HTTP."));
  const std::string_view head = std::string_view(*response).substr(0, blank);
  std::string_view status = head.substr(0, head.find('\n'));
  if (!status.empty() && status.back() == '\r') status.remove_suffix(1);
  // Decided before the body is parsed, so a 503 with an HTML page means not ready rather than bad
  // JSON.
  if (head.empty() || !status_line_has_200(status)) return std::nullopt;
  const std::string_view body = text::trim_white_space(std::string_view(*response).substr(blank + 4));
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected("Candidate health body is not JSON: " + parsed.error().text());
  return std::optional<json::Value>(std::move(*parsed));
}

}  // namespace veltane::candidate_probe
