// The reference for the protocol benchmark: reads lines from standard input and writes one
// fixed line per input line, one write each, as cheaply as a line server can.
#include <unistd.h>

#include <cstring>
#include <string>

int main() {
  static const char kReply[] =
      "{\"ok\":true,\"protocolVersion\":1,\"requestId\":\"r\",\"result\":{\"name\":\"norvane\",\"pid\":1,"
      "\"protocolVersion\":1,\"status\":\"ok\"}}\n";
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t n = read(0, buffer.data(), buffer.size());
    if (n <= 0) return 0;
    const char* p = buffer.data();
    const char* end = p + n;
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
      if (write(1, kReply, sizeof kReply - 1) < 0) return 1;
      ++p;
    }
  }
}
