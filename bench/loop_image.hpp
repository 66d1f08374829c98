// Drive benchmarks run on loop devices over image files, beside fio on the same device in the
// same run. Needs root (losetup) and fio; the images live in VANTU_BENCH_DIR (default /tmp, which
// must not be tmpfs: O_DIRECT).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vantu::bench {

// Runs `cmd` through the shell and returns its standard output; `status` is pclose's.
inline std::string run_capture(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

// An image file of `size` bytes behind a loop device with direct I/O. A filled image has no
// unwritten extents left for the file system to convert during a timed run; a sparse one is
// cheap to make when only a small part is ever written.
class LoopImage {
 public:
  LoopImage(const std::string& name, std::uint64_t size, bool fill, unsigned char fill_byte = 0) : size_(size) {
    const char* dir = std::getenv("VANTU_BENCH_DIR");
    image_ = std::string(dir ? dir : "/tmp") + "/" + name;
    const int fd = ::open(image_.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0) {
      error_ = "cannot create " + image_;
      return;
    }
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (ok && fill) {
      constexpr std::uint64_t kStep = 1 << 20;
      std::vector<char> bytes(kStep, static_cast<char>(fill_byte));
      for (std::uint64_t off = 0; ok && off < size; off += kStep) {
        const std::size_t n = static_cast<std::size_t>(std::min(kStep, size - off));
        ok = ::pwrite(fd, bytes.data(), n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
      }
      ok = ok && ::fsync(fd) == 0;
    }
    ::close(fd);
    if (!ok) {
      error_ = "cannot fill " + image_;
      return;
    }
    int st = 0;
    dev_ = run_capture("losetup --find --show --direct-io=on '" + image_ + "' 2>/dev/null", &st);
    while (!dev_.empty() && (dev_.back() == '\n' || dev_.back() == ' ')) dev_.pop_back();
    if (st != 0 || dev_.empty()) {
      dev_.clear();
      error_ = "losetup could not attach a loop device (needs root)";
    }
  }
  ~LoopImage() {
    if (!dev_.empty()) {
      int st = 0;
      (void)run_capture("losetup -d '" + dev_ + "'", &st);
    }
    ::unlink(image_.c_str());
  }
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;

  const std::string& image() const { return image_; }
  const std::string& dev() const { return dev_; }
  const std::string& error() const { return error_; }
  std::uint64_t size() const { return size_; }

 protected:
  std::string image_;
  std::string dev_;
  std::string error_;
  std::uint64_t size_ = 0;
};

// One fio run of `args` (everything but the output format), the figures of its first job's
// `rw` section ("read" or "write"): bytes per second and seconds, or an error text.
struct FioRun {
  double bw = 0;
  double secs = 0;
  std::string error;
};

inline FioRun fio_json(const std::string& args, const std::string& rw) {
  FioRun run;
  int st = 0;
  const std::string out = run_capture("fio --output-format=json " + args + " 2>/dev/null", &st);
  if (st != 0) {
    run.error = "fio failed (is it installed?)";
    return run;
  }
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("jobs") || j["jobs"].empty()) {
    run.error = "cannot parse fio's output";
    return run;
  }
  const auto& r = j["jobs"][0][rw];
  run.bw = r["bw_bytes"].get<double>();
  run.secs = r["runtime"].get<double>() / 1000.0;
  return run;
}

}  // namespace vantu::bench
