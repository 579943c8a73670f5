// A command-line option parser with the behaviour every command of the program shares.
//
// Options take one or two leading dashes. A text option takes its value as the next argument or
// after "="; a flag option is set by its bare name or by "=true" / "=false". Parsing stops at the
// first argument that is not an option (or after "--"); the rest is returned untouched. "-h" and
// "-help" (when not defined) print the listing and report errHelp. Errors are reported, never
// fatal: the set writes the error line and its listing to the given stream and returns the error.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorna::base {

// The error `FlagSet::parse` returns when help was asked for.
const Error& errHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Binds an option to *target, which must outlive the set. Defaults are whatever *target holds.
  void stringVar(std::string* target, std::string name, std::string usage);
  void boolVar(bool* target, std::string name, std::string usage);

  // Parses args. On success returns the arguments left after the options. On failure writes the
  // message (unless help was asked for) and the listing to `err` and returns the error.
  Result<std::vector<std::string>> parse(const std::vector<std::string>& args, std::ostream& err);

  // The listing: "Usage of NAME:" then one entry per option, sorted by name.
  void printUsage(std::ostream& out) const;

  const std::string& name() const { return name_; }

 private:
  struct Option {
    std::string name;
    std::string usage;
    std::string* text = nullptr;
    bool* flag = nullptr;
  };
  const Option* find(std::string_view name) const;

  std::string name_;
  std::vector<Option> options_;
};

}  // namespace vorna::base
