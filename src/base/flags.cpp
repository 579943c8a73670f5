#include "base/flags.h"

#include <algorithm>

namespace vorna::base {

const Error& errHelp() {
  static const Error e = Error::sentinel("flag: help requested");
  return e;
}

void FlagSet::stringVar(std::string* target, std::string name, std::string usage) {
  options_.push_back({std::move(name), std::move(usage), target, nullptr});
}

void FlagSet::boolVar(bool* target, std::string name, std::string usage) {
  options_.push_back({std::move(name), std::move(usage), nullptr, target});
}

const FlagSet::Option* FlagSet::find(std::string_view name) const {
  for (const auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

void FlagSet::printUsage(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  std::vector<const Option*> sorted;
  for (const auto& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Option* o : sorted) {
    out << "  -" << o->name;
    if (o->text) out << " value";
    out << "\n    \t" << o->usage << "\n";
  }
}

Result<std::vector<std::string>> FlagSet::parse(const std::vector<std::string>& args,
                                                std::ostream& err) {
  auto failWith = [&](std::string message) -> Result<std::vector<std::string>> {
    err << message << "\n";
    printUsage(err);
    return fail(std::move(message));
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failWith("bad option syntax: " + arg);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Option* opt = find(name);
    if (!opt) {
      if (name == "help" || name == "h") {
        printUsage(err);
        return fail(errHelp());
      }
      return failWith("option provided but not defined: -" + name);
    }
    if (opt->flag) {
      if (!hasValue || value == "true") {
        *opt->flag = true;
      } else if (value == "false") {
        *opt->flag = false;
      } else {
        return failWith("invalid value \"" + value + "\" for flag -" + name +
                        ": want true or false");
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return failWith("option needs an argument: -" + name);
      value = args[i++];
    }
    *opt->text = value;
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace vorna::base
