#pragma once
// A norvane started by a benchmark (the build's own, with SystemRoot at the stand-in PowerShell)
// and driven over its standard streams. Needs VELTANE_NORVANE_PATH and VELTANE_SYSROOT_DIR.

#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "support/os/environment.hpp"
#include "support/os/process.hpp"

namespace veltane::bench {

class NorvaneProcess {
 public:
  explicit NorvaneProcess(std::vector<std::string> args = {}, std::string program = VELTANE_NORVANE_PATH) {
    os::SpawnOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    options.env = os::adjusted_environment(os::environment(), {}, {{"SystemRoot", VELTANE_SYSROOT_DIR}});
    options.in = os::Stdio::pipe();
    options.out = os::Stdio::pipe();
    auto spawned = os::spawn(options);
    if (!spawned) die("norvane_process", "spawn norvane: " + spawned.error().display());
    process_ = std::move(*spawned);
  }
  ~NorvaneProcess() {
    process_.in->close();
    (void)process_.child.wait();
  }
  NorvaneProcess(const NorvaneProcess&) = delete;
  NorvaneProcess& operator=(const NorvaneProcess&) = delete;

  void send(const std::string& lines) {
    if (!process_.in->write_all(lines)) die("norvane_process", "write to norvane");
  }
  // The next answer line; a successful one (`"ok":true`) or the benchmark ends.
  std::string read_answer() {
    for (;;) {
      const std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.find("\"ok\":true") == std::string::npos) die("norvane_process", "unexpected answer: " + line);
        return line;
      }
      char chunk[65536];
      auto n = process_.out->read(chunk);
      if (!n || *n == 0) die("norvane_process", "norvane closed its output");
      buffer_.append(chunk, *n);
    }
  }

 private:
  os::SpawnedChild process_;
  std::string buffer_;
};

}  // namespace veltane::bench
