// Reading a workflow document: the YAML tree walked by hand, so that repeated keys and values of
// the wrong type are errors rather than silent choices.
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <unordered_set>

#include "base/format.h"
#include "base/strings.h"
#include "workflow/internal.h"

namespace vorna::workflow {

namespace {

constexpr std::size_t kMaxQuoted = 64;

// Unwinds the walk to readDocument; never leaves this file.
struct ReadError {
  std::string text;
};

std::string where(const YAML::Mark& m) {
  if (m.is_null()) return "";
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ": ";
}

std::string kindOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "text " + base::quote(base::excerpt(n.Scalar(), kMaxQuoted));
    default:
      return "nothing";
  }
}

// Walks the parts of the tree the document's fields name, nothing else. Aliases make the tree a
// graph that can be far larger than the text, so nodes and copied text are counted.
class Reader {
 public:
  Workflow root(const YAML::Node& n) {
    Workflow wf;
    if (isNull(n)) return wf;
    fields(n, "the document", [&](const std::string& key, const YAML::Node& v) {
      if (key == "name") {
        wf.Name = text(v, key);
      } else if (key == "version") {
        wf.Version = integer(v, key);
      } else if (key == "steps") {
        if (isNull(v)) return;
        expect(v, YAML::NodeType::Sequence, "\"steps\" must be a list");
        for (const auto& item : v) wf.Steps.push_back(step(item));
      }
    });
    return wf;
  }

 private:
  [[noreturn]] static void fail(const YAML::Node& at, const std::string& what) {
    throw ReadError{where(at.Mark()) + what};
  }

  void count(const YAML::Node& n) {
    if (++nodes_ > kMaxDocumentNodes) {
      fail(n, "more than " + std::to_string(kMaxDocumentNodes) + " nodes (aliases expand too far)");
    }
  }

  bool isNull(const YAML::Node& n) {
    count(n);
    return !n.IsDefined() || n.IsNull();
  }

  void expect(const YAML::Node& n, YAML::NodeType::value type, const std::string& what) {
    if (n.Type() != type) fail(n, what + ", not " + kindOf(n));
  }

  // Calls f for every entry of a mapping; a key given twice is an error.
  template <class F>
  void fields(const YAML::Node& map, const std::string& what, F&& f) {
    expect(map, YAML::NodeType::Map, what + " must be a mapping");
    std::unordered_set<std::string> seen;
    for (const auto& entry : map) {
      count(entry.first);
      if (entry.first.IsScalar()) {
        const std::string& key = entry.first.Scalar();
        if (!seen.insert(key).second) {
          fail(entry.first,
               "mapping key " + base::quote(base::excerpt(key, kMaxQuoted)) + " already defined");
        }
        f(key, entry.second);
      }
    }
  }

  std::string text(const YAML::Node& v, const std::string& key) {
    if (isNull(v)) return "";
    if (!v.IsScalar()) fail(v, base::quote(key) + " must be text, not " + kindOf(v));
    const std::string& s = v.Scalar();
    text_ += s.size();
    if (text_ > kMaxDocumentText) {
      fail(v, "more than " + std::to_string(kMaxDocumentText) +
                  " bytes of text (aliases expand too far)");
    }
    return s;
  }

  std::int64_t integer(const YAML::Node& v, const std::string& key) {
    if (isNull(v)) return 0;
    // A quoted scalar is text even when it looks like a number.
    if (v.IsScalar() && v.Tag() != "!") {
      auto n = parseInt(v.Scalar());
      if (n) return *n;
      if (base::is(n.error(), errOutOfRange())) {
        fail(v, base::quote(key) +
                    " is out of range: " + base::quote(base::excerpt(v.Scalar(), kMaxQuoted)));
      }
    }
    fail(v, base::quote(key) + " must be an integer, not " + kindOf(v));
  }

  std::vector<std::string> list(const YAML::Node& v, const std::string& key) {
    std::vector<std::string> out;
    if (isNull(v)) return out;
    expect(v, YAML::NodeType::Sequence, base::quote(key) + " must be a list");
    for (const auto& item : v) out.push_back(text(item, key + " item"));
    return out;
  }

  Step step(const YAML::Node& n) {
    Step s;
    if (isNull(n)) return s;
    fields(n, "a step", [&](const std::string& key, const YAML::Node& v) {
      if (key == "id") {
        s.ID = text(v, key);
      } else if (key == "run") {
        s.Run = text(v, key);
      } else if (key == "script") {
        s.Script = text(v, key);
      } else if (key == "agent") {
        if (!isNull(v)) s.Agent = agent(v);
      } else if (key == "timeout") {
        s.Timeout = integer(v, key);
      } else if (key == "capture") {
        s.Capture = capture(v);
      } else if (key == "for_each") {
        s.ForEach = text(v, key);
      } else if (key == "next") {
        s.Next = text(v, key);
      } else if (key == "on_failure") {
        s.OnFailure = text(v, key);
      } else if (key == "branches") {
        if (isNull(v)) return;
        expect(v, YAML::NodeType::Sequence, "\"branches\" must be a list");
        for (const auto& item : v) s.Branches.push_back(branch(item));
      }
    });
    return s;
  }

  AgentBlock agent(const YAML::Node& n) {
    AgentBlock a;
    fields(n, "\"agent\"", [&](const std::string& key, const YAML::Node& v) {
      if (key == "prompt") {
        a.Prompt = text(v, key);
      } else if (key == "allowed") {
        a.Allowed = list(v, key);
      } else if (key == "forbidden") {
        a.Forbidden = list(v, key);
      } else if (key == "max_steps") {
        a.MaxSteps = integer(v, key);
      } else if (key == "max_tool_calls") {
        a.MaxToolCalls = integer(v, key);
      } else if (key == "timeout") {
        a.Timeout = integer(v, key);
      }
    });
    return a;
  }

  Capture capture(const YAML::Node& n) {
    Capture c;
    if (isNull(n)) return c;
    if (n.IsScalar()) {
      c.Name = text(n, "capture");
      c.As = "string";
      c.From = "stdout";
      return c;
    }
    if (!n.IsMap()) throw ReadError{"capture must be a string or mapping"};
    fields(n, "\"capture\"", [&](const std::string& key, const YAML::Node& v) {
      if (key == "name") {
        c.Name = text(v, key);
      } else if (key == "as") {
        c.As = text(v, key);
      } else if (key == "from") {
        c.From = text(v, key);
      }
    });
    if (c.As.empty()) c.As = "string";
    if (c.From.empty()) c.From = "stdout";
    c.mapped = true;
    return c;
  }

  Branch branch(const YAML::Node& n) {
    Branch b;
    if (isNull(n)) return b;
    fields(n, "a branch", [&](const std::string& key, const YAML::Node& v) {
      if (key == "when") {
        b.When = text(v, key);
      } else if (key == "goto") {
        b.Goto = text(v, key);
      }
    });
    return b;
  }

  std::size_t nodes_ = 0;
  std::size_t text_ = 0;
};

}  // namespace

base::Result<Workflow> readDocument(std::string_view document) {
  auto invalid = [](const std::string& text) { return base::fail("invalid yaml: " + text); };
  if (document.size() > kMaxDocumentBytes) {
    return invalid("document larger than " + std::to_string(kMaxDocumentBytes) + " bytes");
  }
  try {
    // The parser bounds its own recursion: past a fixed nesting depth it throws DeepRecursion.
    YAML::Node root = YAML::Load(std::string(document));
    return Reader().root(root);
  } catch (const ReadError& e) {
    return invalid(e.text);
  } catch (const YAML::DeepRecursion& e) {
    return invalid(where(e.mark) + "nesting too deep");
  } catch (const YAML::Exception& e) {
    return invalid(where(e.mark) + e.msg);
  } catch (const std::exception& e) {
    return invalid(e.what());
  }
}

}  // namespace vorna::workflow
