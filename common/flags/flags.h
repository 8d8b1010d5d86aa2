// The declarative command-line parser of both programs. Options are declared
// as records of metadata bound to the fields they fill and gathered in titled
// groups; commands carry their own options and positional arguments. The
// parser matches the words of a command line against these records, fills
// the fields, hands undeclared options to a hook, runs the selected command
// and writes the help text from the same records.
//
// Matching rules:
// - "--name=value" attaches a value at the first "="; "--name value" takes
//   the next word, unless that word is itself an option.
// - "-x=value" attaches a value only when "=" directly follows the single
//   letter; otherwise "-xyz" is a cluster: flags are set letter by letter and
//   the first letter that takes a value takes the rest of the cluster as its
//   value (or, when the rest is empty, the next word).
// - An option with an optional value never takes the next word: without an
//   attached value it receives its declared optional value.
// - A lone "-" is an ordinary word; "--" has no special meaning (it is the
//   option with the empty name, and so unknown).
// - Root options are accepted anywhere; a command's options only after its
//   command word. A word that is no option, fills no positional argument of
//   the selected command and names a command (while none is selected)
//   selects it; other such words are leftovers.
// - When every word is consumed: defaults are applied to options that were
//   not given, required positional arguments are checked, a command is
//   required when any is declared, and the selected command's Execute runs
//   with the leftover words; its error becomes the result of parsing.
// - The parser has no built-in help option and prints nothing on errors:
//   every error is returned to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/errors/errors.h"

namespace qtools::flags {

//! Receives the value of each occurrence of an option declared with it.
using Handler = std::function<void(const std::string& value)>;

//! Where an option's value goes: a flag (no value), a text, a decimal
//! integer (shown as "int" in errors), or a handler called per occurrence.
using Target = std::variant<bool*, std::string*, int64_t*, Handler>;

//! One option: its metadata and the field it fills (not owned).
struct Option {
  std::string Long{};                    //!< long name, written after "--"; required
  char Short = 0;                        //!< one-letter name written after "-"; 0 for none
  std::string ValueName{};               //!< shown in the help after the long name, e.g. "<level>"
  std::string Description{};             //!< help text
  std::optional<std::string> Default{};  //!< stored after parsing when the option was not given; shown in the help
  std::optional<std::string> OptionalValue{};  //!< set: the value may be left out, and this text is used instead
  Target Field{};                              //!< what the option fills; a flag's default must be "true" or "false"
};

//! A titled list of options; the help lists them under the title.
struct Group {
  std::string Title{};
  std::vector<Option> Options{};
};

//! One positional argument of a command, filled from the words in order.
//! A list takes every remaining word and must come last; a required list
//! needs at least one word.
struct Positional {
  std::string Name{};         //!< shown in the help and in the missing-argument error
  std::string Description{};  //!< help text
  bool Required = false;
  std::variant<std::string*, std::vector<std::string>*> Field{};  //!< single value or list (not owned)
};

//! What a command does once its command line is parsed.
class Commander {
 public:
  virtual ~Commander() = default;
  /// Runs the command with the leftover words; the error becomes the result of parsing.
  virtual Status Execute(const std::vector<std::string>& args) = 0;
};

//! A command: its word, its own options and positional arguments, its action.
struct Command {
  std::string Name{};              //!< the command word
  std::vector<Option> Options{};   //!< accepted only after the command word
  std::vector<Positional> Args{};  //!< filled in order by the words after the command word
  Commander* Runner = nullptr;     //!< run when parsing succeeds with this command (not owned)
};

//! Receives an undeclared option: its name without dashes (a short cluster
//! whole: -xyz gives "xyz"), the value attached with "=" if any, and the
//! words that follow. Parsing continues with the words it returns; an error
//! ends parsing and is returned unchanged.
using UnknownOptionHook = std::function<Result<std::vector<std::string>>(
    const std::string& name, const std::optional<std::string>& value, std::vector<std::string> args)>;

/// Reads a decimal integer: an optional sign and at least one digit, within
/// the range of a 64-bit signed integer; the error says what is wrong.
Result<int64_t> ParseInt(std::string_view text);

//! The title of the root's own options (see Parser::AddOption) in the help.
inline constexpr const char* kDefaultGroupTitle = "Application Options";

//! A command line: root options in the default group and titled groups, and
//! commands. Declarations are checked as they are added; a malformed one (an
//! empty or duplicate name, a default that does not convert, a list argument
//! that is not last, ...) is refused with an error and leaves the parser as it was.
class Parser {
 public:
  /// A parser whose help "Usage:" line shows `name`, then `usage` when not empty.
  explicit Parser(std::string name, std::string usage = "");

  /// Adds a root option to the default group, titled kDefaultGroupTitle.
  Status AddOption(Option option);
  /// Adds a titled group of root options; the help lists groups in this order.
  Status AddGroup(Group group);
  /// Adds a command; once any is declared, parsing requires one.
  Status AddCommand(Command command);
  /// Replaces the default refusal of undeclared options ("unknown flag `%s'").
  void SetUnknownOptionHook(UnknownOptionHook hook);

  /// Parses the words after the program path, fills the fields and runs the
  /// selected command. Returns the leftover words, or the first error; fields
  /// set before an error keep their values.
  Result<std::vector<std::string>> Parse(std::vector<std::string> args);

  /// The command selected by the latest Parse (also when it failed later), or nullptr.
  const Command* Active() const;

  /// Writes the help: "Usage:" with the name and usage, the default group and
  /// every group under its title, then the selected command's options and
  /// arguments, or the list of commands when none is selected.
  void WriteHelp(std::ostream& out) const;

 private:
  struct ParseState;

  // Checks one option against the others visible beside it.
  Status checkOption(const Option& option, const std::vector<const Option*>& visible) const;
  // Every root option, in declaration order.
  std::vector<const Option*> rootOptions() const;
  // The root options and those of every command.
  std::vector<const Option*> everyOption() const;
  // The root options followed by those of `command` (when not null).
  std::vector<const Option*> scopeOptions(const Command* command) const;
  // The option in scope with this long or short name, or nullptr.
  const Option* findLong(const std::string& name) const;
  const Option* findShort(char name) const;
  // Handles one word that begins with "-" and has more after it.
  Status parseOption(ParseState& state, const std::string& word) const;
  // Gives an undeclared option to the hook, or refuses it.
  Status unknownOption(ParseState& state, const std::string& hookName, const std::optional<std::string>& value,
                       const std::string& errorName) const;
  // Fills the option from its attached value, its optional value or the next word.
  Status takeValue(ParseState& state, const Option& option, const std::optional<std::string>& attached) const;
  // Handles one word that is no option: a positional argument, a command word or a leftover.
  void parseWord(ParseState& state, const std::string& word);
  // The error naming the selected command's missing required arguments, if any.
  Status checkRequired(const ParseState& state) const;
  // The error when commands are declared and none was selected.
  Status checkCommand(const ParseState& state) const;
  // The usage line after "Usage:".
  std::string usageLine() const;

  std::string name_;
  std::string usage_;
  std::vector<Option> defaultOptions_;
  std::vector<Group> groups_;
  std::vector<Command> commands_;
  UnknownOptionHook unknownHook_;
  std::optional<size_t> active_;
};

}  // namespace qtools::flags
