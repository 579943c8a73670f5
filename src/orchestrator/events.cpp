#include "base/strings.h"
#include "orchestrator/orchestrator.h"

namespace vorna::orchestrator {

namespace {

// The event a line holds, or nullopt when it holds none that can be read.
std::optional<Event> readEvent(std::string_view line) {
  // Ordered, so that of two keys differing only in case the later one wins.
  auto doc = base::parseOrderedJson(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  Event ev;
  for (const auto& [key, value] : doc->items()) {
    std::string* text = nullptr;
    if (base::equalFold(key, "type")) {
      text = &ev.Type;
    } else if (base::equalFold(key, "phase")) {
      text = &ev.Phase;
    } else if (base::equalFold(key, "name")) {
      text = &ev.Name;
    } else if (base::equalFold(key, "result")) {
      ev.Result = value.is_null() ? std::nullopt : std::optional<base::Json>(value);
      continue;
    } else {
      continue;
    }
    if (value.is_null()) continue;  // null leaves a text field as it was
    if (!value.is_string()) return std::nullopt;
    *text = value.get<std::string>();
  }
  if (ev.Type.empty()) return std::nullopt;
  return ev;
}

}  // namespace

void scanEvents(std::string_view output, Outcome& out) {
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.size() > kMaxEventLine) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trimSpace(line);
    if (line.empty() || line.front() != '{') continue;
    if (auto ev = readEvent(line)) out.events.push_back(std::move(*ev));
  }
}

base::Json eventJson(const Event& e) {
  base::Json j = base::Json::object();
  j["type"] = e.Type;
  if (!e.Phase.empty()) j["phase"] = e.Phase;
  if (!e.Name.empty()) j["name"] = e.Name;
  if (e.Result && !e.Result->is_null()) j["result"] = *e.Result;
  return j;
}

}  // namespace vorna::orchestrator
