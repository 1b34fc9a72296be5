#include "recording_sink.h"

#include <mutex>

#include "logging/log_sink.h"

namespace {

using ovx::testing::SinkCall;

SinkCall Slot(const char* name, std::string argument) {
  SinkCall call;
  call.name = name;
  call.argument = std::move(argument);
  return call;
}

class RecordingSink final : public LogSink {
 public:
  void Write(std::uint8_t level, const char16_t* moduleName, const char16_t* text) override {
    SinkCall call = Slot("Write", "");
    call.level = level;
    call.hasModule = moduleName != nullptr;
    call.hasText = text != nullptr;
    if (moduleName != nullptr) call.module = moduleName;
    if (text != nullptr) call.text = text;
    Add(std::move(call));
  }
  void SetOverrideFlag(bool flag) override {
    Add(Slot("SetOverrideFlag", flag ? "true" : "false"));
    std::lock_guard lock(mutex_);
    override_ = flag;
  }
  bool GetOverrideFlag() override {
    Add(Slot("GetOverrideFlag", ""));
    std::lock_guard lock(mutex_);
    return override_;
  }
  void SetLevel(std::uint8_t level) override {
    Add(Slot("SetLevel", std::to_string(level)));
    std::lock_guard lock(mutex_);
    level_ = level;
  }
  std::uint8_t GetLevel() override {
    Add(Slot("GetLevel", ""));
    std::lock_guard lock(mutex_);
    return level_;
  }
  void SetLibraryOption32(std::uint32_t value) override {
    Add(Slot("SetLibraryOption32", std::to_string(value)));
    std::lock_guard lock(mutex_);
    option32_ = value;
  }
  std::uint32_t GetLibraryOption32() override {
    Add(Slot("GetLibraryOption32", ""));
    std::lock_guard lock(mutex_);
    return option32_;
  }
  void SetLibraryOption8(std::uint8_t value) override {
    Add(Slot("SetLibraryOption8", std::to_string(value)));
    std::lock_guard lock(mutex_);
    option8_ = value;
  }
  std::uint8_t GetLibraryOption8() override {
    Add(Slot("GetLibraryOption8", ""));
    std::lock_guard lock(mutex_);
    return option8_;
  }
  WString GetLibraryText() override {
    Add(Slot("GetLibraryText", ""));
    return u"recording sink";
  }

  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  // Calls are only read between the logger's calls, so a pointer into the list stays valid.
  const SinkCall* At(std::size_t index) {
    std::lock_guard lock(mutex_);
    return index < calls_.size() ? &calls_[index] : nullptr;
  }
  void Reset() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    level_ = 200;
    override_ = false;
    option32_ = 0;
    option8_ = 0;
    returnsNull = false;
  }

  bool returnsNull = false;

 private:
  void Add(SinkCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::mutex mutex_;
  std::vector<SinkCall> calls_;
  std::uint8_t level_ = 200;
  bool override_ = false;
  std::uint32_t option32_ = 0;
  std::uint8_t option8_ = 0;
};

RecordingSink& Instance() {
  static RecordingSink sink;
  return sink;
}

}  // namespace

extern "C" {

OVX_EXPORT LogSink* GetQuillogInstance() { return Instance().returnsNull ? nullptr : &Instance(); }

std::size_t RecordingSinkCallCount() { return Instance().Count(); }

const char* RecordingSinkCallName(std::size_t index) {
  const SinkCall* call = Instance().At(index);
  return call != nullptr ? call->name.c_str() : "";
}

const char* RecordingSinkCallArgument(std::size_t index) {
  const SinkCall* call = Instance().At(index);
  return call != nullptr ? call->argument.c_str() : "";
}

std::uint8_t RecordingSinkCallLevel(std::size_t index) {
  const SinkCall* call = Instance().At(index);
  return call != nullptr ? call->level : 0;
}

const char16_t* RecordingSinkCallModule(std::size_t index) {
  const SinkCall* call = Instance().At(index);
  return call != nullptr && call->hasModule ? call->module.c_str() : nullptr;
}

const char16_t* RecordingSinkCallText(std::size_t index) {
  const SinkCall* call = Instance().At(index);
  return call != nullptr && call->hasText ? call->text.c_str() : nullptr;
}

void RecordingSinkReset() { Instance().Reset(); }

void RecordingSinkFactoryReturnsNull(bool returnsNull) { Instance().returnsNull = returnsNull; }

}  // extern "C"
