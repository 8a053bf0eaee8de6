#include "base/log.h"

namespace varuzozor::base {

namespace {

class DiscardHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  void Handle(const Record&) override {}
  std::shared_ptr<Handler> WithAttrs(std::span<const Attr>) const override {
    return std::make_shared<DiscardHandler>();
  }
};

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

std::string AttrValue::ToString() const {
  switch (kind_) {
    case Kind::kString: return std::string(s_);
    case Kind::kInt: return std::to_string(i_);
    case Kind::kUint: return std::to_string(u_);
    case Kind::kBool: return b_ ? "true" : "false";
  }
  return {};
}

void OwnedAttrs::Append(std::span<const Attr> attrs) {
  for (const Attr& a : attrs) {
    storage_.push_back(std::make_unique<std::string>(a.key));
    std::string_view key = *storage_.back();
    if (a.value.kind() == AttrValue::Kind::kString) {
      storage_.push_back(std::make_unique<std::string>(a.value.str()));
      attrs_.push_back(Attr{key, AttrValue(std::string_view(*storage_.back()))});
    } else {
      attrs_.push_back(Attr{key, a.value});
    }
  }
}

Logger::Logger() : handler_(std::make_shared<DiscardHandler>()) {}

}  // namespace varuzozor::base
