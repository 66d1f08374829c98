// What tests over the fake GPU runtimes share: pointing the fakes at a description of devices, and
// capturing what the code under test logs. Test-only; linked by tests, never by a deliverable.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/log.hpp"

namespace vantu_fake_gpu {

// Sets the description (`VANTU_FAKE_GPU`, see core.hpp) and has the fake runtimes read it again
// when one is loaded already; one not loaded yet reads it when selected. Allocations made before
// stay.
void describe(const std::string& json);

// Every event, debug ones included.
class Events : public vantu::log::Sink {
 public:
  struct Rec {
    std::string message;
    std::map<std::string, std::string> fields;
  };
  bool enabled(vantu::log::Level, std::string_view) const override { return true; }
  void write(const vantu::log::Event& e) override;
  // The events with message `m`, oldest first.
  std::vector<Rec> named(std::string_view m) const;

 private:
  mutable std::mutex mu_;
  std::vector<Rec> recs_;
};

// Events go to `sink` for the life of the capture.
struct Capture {
  Capture() : sink(std::make_shared<Events>()) { vantu::log::replace_for_test(sink); }
  ~Capture() { vantu::log::replace_for_test(nullptr); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::shared_ptr<Events> sink;
};

}  // namespace vantu_fake_gpu
