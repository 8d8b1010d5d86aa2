// The declarative command-line parser (see flags.h): checking declarations,
// matching words against them, and writing the help text.
#include "common/flags/flags.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "common/format/format.h"

namespace qtools::flags {

namespace {

using format::Sprintf;

// Parse errors; the programs show them to the user as they are.
constexpr std::string_view kUnknownFlag = "unknown flag `%s'";
constexpr std::string_view kExpectedArgument = "expected argument for flag `%s'";
constexpr std::string_view kExpectedArgumentGotOption = "expected argument for flag `%s', but got option `%s'";
constexpr std::string_view kInvalidArgument = "invalid argument for flag `%s' (expected %s): %s";
constexpr std::string_view kBoolWithArgument = "bool flag `%s' cannot have an argument";
// checkRequired uses the singular form for one missing argument and the plural form for two or
// more.
constexpr std::string_view kRequiredArgument = "the required argument %s was not provided";
constexpr std::string_view kRequiredArguments = "the required arguments %s and %s were not provided";
constexpr std::string_view kSpecifyCommand = "Please specify one command of: %s";
constexpr std::string_view kUnknownCommand = "Unknown command `%s'";
constexpr std::string_view kDidYouMean = "%s, did you mean `%s'?";

// A bool field makes an option a flag. A flag is set by its name alone and never takes the next
// word.
bool isFlag(const Option& option) { return std::holds_alternative<bool*>(option.Field); }

bool isList(const Positional& arg) { return std::holds_alternative<std::vector<std::string>*>(arg.Field); }

// "-p, --port" or "--host": how errors name an option.
std::string optionNames(const Option& option) {
  if (option.Short == 0) return "--" + option.Long;
  return Sprintf("-%s, --%s", std::string(1, option.Short), option.Long);
}

// A word that starts with "-" and has more after it; a lone "-" is a plain word.
bool looksLikeOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// Only the exact lowercase words are accepted, so "True" or "1" is an error.
Result<bool> parseBool(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return Errorf("%q is neither true nor false", text);
}

// Stores one value into the option's field.
Status store(const Option& option, const std::string& value) {
  // Chooses the conversion by which field kind the variant holds. Integer errors are wrapped with
  // the option's names, bool errors are passed on as they are, and a Handler gets the raw text and
  // cannot fail here.
  if (auto* flag = std::get_if<bool*>(&option.Field)) {
    auto b = parseBool(value);
    if (!b.ok()) return b.error();
    **flag = *b;
    return {};
  }
  if (auto* text = std::get_if<std::string*>(&option.Field)) {
    **text = value;
    return {};
  }
  if (auto* number = std::get_if<int64_t*>(&option.Field)) {
    auto n = ParseInt(value);
    if (!n.ok()) return Errorf(kInvalidArgument, optionNames(option), "int", n.error());
    **number = *n;
    return {};
  }
  std::get<Handler>(option.Field)(value);
  return {};
}

// Whether the declared default converts to the option's field.
Status checkDefault(const Option& option) {
  // Only bool and integer defaults can be refused. String and handler defaults accept any text,
  // and the handler is not called at declaration time.
  if (isFlag(option)) {
    auto b = parseBool(*option.Default);
    if (!b.ok()) return b.error();
  }
  if (std::holds_alternative<int64_t*>(option.Field)) {
    auto n = ParseInt(*option.Default);
    if (!n.ok()) return n.error();
  }
  return {};
}

bool hasField(const Option& option) {
  // Each field kind is a pointer or a callable, so it is false when the pointer is null or the
  // handler is empty.
  return std::visit([](const auto& field) { return static_cast<bool>(field); }, option.Field);
}

// The number of single-byte edits that turn `a` into `b`.
size_t editDistance(const std::string& a, const std::string& b) {
  // Levenshtein distance kept in one row. `diagonal` holds the previous row's value at j-1 before
  // it is overwritten. For example, "lst" against "list" gives 1, one inserted "i".
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "a, b or c" ("a" alone for one choice).
std::string joinChoices(const std::vector<std::string>& names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    // {"a","b","c"} gives "a, b or c", {"a","b"} gives "a or b", and an empty list gives "".
    if (i > 0) joined += i + 1 == names.size() ? " or " : ", ";
    joined += names[i];
  }
  return joined;
}

// Pads `text` with blanks to `width` bytes.
std::string padded(const std::string& text, size_t width) {
  // Text already at or beyond `width` is returned unchanged and is never cut.
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// One help line's left column: "  -v, --verbose[=<level>]".
std::string optionColumn(const Option& option) {
  // Six blanks match the width of "  -x, ", so long names line up whether or not an option has a
  // short name.
  std::string column = option.Short != 0 ? Sprintf("  -%s, ", std::string(1, option.Short)) : "      ";
  column += "--" + option.Long;
  if (isFlag(option)) return column;
  if (option.OptionalValue) return column + "[=" + option.ValueName + "]";
  return column + "=" + option.ValueName;
}

void writeOptions(std::ostream& out, const std::string& title, const std::vector<Option>& options) {
  if (options.empty()) return;
  size_t width = 0;
  // The width is the widest left column of this section, so the descriptions in one section start
  // at the same column. An empty default is not shown.
  for (const Option& option : options) width = std::max(width, optionColumn(option).size());
  out << "\n" << title << ":\n";
  for (const Option& option : options) {
    out << padded(optionColumn(option), width) << "  " << option.Description;
    if (option.Default && !option.Default->empty()) out << " (default: " << *option.Default << ")";
    out << "\n";
  }
}

void writeArguments(std::ostream& out, const std::string& title, const std::vector<Positional>& args) {
  if (args.empty()) return;
  size_t width = 0;
  // The extra 3 covers the two leading blanks and the colon.
  for (const Positional& arg : args) width = std::max(width, arg.Name.size() + 3);
  out << "\n" << title << ":\n";
  for (const Positional& arg : args) out << padded("  " + arg.Name + ":", width) << "  " << arg.Description << "\n";
}

}  // namespace

// The form is checked before from_chars, so a later failure can only be an overflow. For example,
// "+12" gives 12, "-" and "1x" are not integers, and 20 nines are out of range.
Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool wellFormed =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!wellFormed) return Errorf("%q is not a decimal integer", text);
  // from_chars takes a minus sign but no plus sign.
  const std::string_view signedDigits = text[0] == '+' ? text.substr(1) : text;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (ec == std::errc::result_out_of_range) return Errorf("%q is out of the range of a 64-bit integer", text);
  if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) {
    return Errorf("%q is not a decimal integer", text);
  }
  return value;
}

//! The progress of one Parse.
struct Parser::ParseState {
  // An unknown-option hook may replace `words` with its own list, and then `next` starts again at
  // 0.
  std::vector<std::string> words;  // the words not yet consumed start at `next`
  size_t next = 0;
  std::set<const Option*> given;       // options that took a value from the line
  std::vector<std::string> leftovers;  // words that filled nothing
  size_t positional = 0;               // the active command's next positional argument
  // Sized when a command becomes active. A count above zero means the argument was given on the
  // line.
  std::vector<size_t> filled;          // words taken by each positional argument
};

Parser::Parser(std::string name, std::string usage) : name_(std::move(name)), usage_(std::move(usage)) {}

// These are pointers into defaultOptions_ and groups_. They stay valid only until the next
// push_back on those vectors.
std::vector<const Option*> Parser::rootOptions() const {
  std::vector<const Option*> options;
  for (const Option& option : defaultOptions_) options.push_back(&option);
  for (const Group& group : groups_) {
    for (const Option& option : group.Options) options.push_back(&option);
  }
  return options;
}

std::vector<const Option*> Parser::scopeOptions(const Command* command) const {
  std::vector<const Option*> options = rootOptions();
  if (command != nullptr) {
    for (const Option& option : command->Options) options.push_back(&option);
  }
  return options;
}

// Root options are visible inside every command, so a new root option must
// clash neither with another root option nor with any command's option.
std::vector<const Option*> Parser::everyOption() const {
  std::vector<const Option*> options = rootOptions();
  for (const Command& command : commands_) {
    for (const Option& option : command.Options) options.push_back(&option);
  }
  return options;
}

// A long name must not be empty, must not start with "-", and must hold no "=" and no blank. A
// short name must be a letter or digit. An optional value is refused for flags, and the default
// must convert. The option is then checked for clashes against `visible`; for example, a second
// "--host" or a second "-h" is refused.
Status Parser::checkOption(const Option& option, const std::vector<const Option*>& visible) const {
  if (option.Long.empty()) return Errorf("an option needs a long name (%q)", option.Description);
  const bool badName = option.Long[0] == '-' || std::any_of(option.Long.begin(), option.Long.end(), [](char c) {
                         return c == '=' || std::isspace(static_cast<unsigned char>(c));
                       });
  if (badName) return Errorf("invalid option name %q", option.Long);
  if (option.Short != 0 && !std::isalnum(static_cast<unsigned char>(option.Short))) {
    return Errorf("invalid short name %q for option `--%s'", std::string(1, option.Short), option.Long);
  }
  if (!hasField(option)) return Errorf("option `--%s' has no field to fill", option.Long);
  if (option.OptionalValue && isFlag(option)) {
    return Errorf("flag `--%s' cannot take an optional value", option.Long);
  }
  if (option.Default) {
    const Status valid = checkDefault(option);
    if (!valid.ok())
      return Errorf("invalid default %q for option `--%s': %v", *option.Default, option.Long, valid.error());
  }
  for (const Option* other : visible) {
    if (other->Long == option.Long) return Errorf("option `--%s' is declared twice", option.Long);
    if (option.Short != 0 && other->Short == option.Short) {
      return Errorf("short name `-%s' is declared twice", std::string(1, option.Short));
    }
  }
  return {};
}

Status Parser::AddOption(Option option) {
  // Checked against every command's options too, because a root option is visible inside each
  // command.
  const Status ok = checkOption(option, everyOption());
  if (!ok.ok()) return ok;
  defaultOptions_.push_back(std::move(option));
  return {};
}

// Each checked option joins `visible`, so clashes inside the group are found as well. On any
// failure nothing of the group is stored.
Status Parser::AddGroup(Group group) {
  std::vector<const Option*> visible = everyOption();
  for (const Option& option : group.Options) {
    const Status ok = checkOption(option, visible);
    if (!ok.ok()) return Errorf("group %q: %v", group.Title, ok.error());
    visible.push_back(&option);
  }
  groups_.push_back(std::move(group));
  return {};
}

// A command's options are checked only against root options and each other, so two commands may
// reuse the same option name.
Status Parser::AddCommand(Command command) {
  if (command.Name.empty() || command.Name[0] == '-') return Errorf("invalid command name %q", command.Name);
  for (const Command& other : commands_) {
    if (other.Name == command.Name) return Errorf("command %q is declared twice", command.Name);
  }
  if (command.Runner == nullptr) return Errorf("command %q has nothing to run", command.Name);
  std::vector<const Option*> visible = rootOptions();
  for (const Option& option : command.Options) {
    const Status ok = checkOption(option, visible);
    if (!ok.ok()) return Errorf("command %q: %v", command.Name, ok.error());
    visible.push_back(&option);
  }
  for (size_t i = 0; i < command.Args.size(); ++i) {
    const Positional& arg = command.Args[i];
    const bool hasTarget = std::visit([](auto* field) { return field != nullptr; }, arg.Field);
    if (arg.Name.empty() || !hasTarget)
      return Errorf("command %q: argument %d needs a name and a field", command.Name, i + 1);
    // A list argument takes every remaining word, so any argument after it could never be filled.
    if (isList(arg) && i + 1 != command.Args.size()) {
      return Errorf("command %q: the list argument %q must be the last", command.Name, arg.Name);
    }
  }
  commands_.push_back(std::move(command));
  return {};
}

void Parser::SetUnknownOptionHook(UnknownOptionHook hook) { unknownHook_ = std::move(hook); }

// active_ is an index into commands_, so adding commands does not leave it dangling.
const Command* Parser::Active() const { return active_ ? &commands_[*active_] : nullptr; }

// Searches root options first and then the active command's options, and returns the first match.
const Option* Parser::findLong(const std::string& name) const {
  for (const Option* option : scopeOptions(Active())) {
    if (option->Long == name) return option;
  }
  return nullptr;
}

const Option* Parser::findShort(char name) const {
  for (const Option* option : scopeOptions(Active())) {
    if (option->Short == name) return option;
  }
  return nullptr;
}

// Without a hook the error names `errorName`. With a hook, the hook gets the unconsumed words and
// returns the words to parse next. For "-xv" with an unknown "x", the hook gets "xv" and an error
// would name "x".
Status Parser::unknownOption(ParseState& state, const std::string& hookName, const std::optional<std::string>& value,
                             const std::string& errorName) const {
  if (!unknownHook_) return Errorf(kUnknownFlag, errorName);
  std::vector<std::string> rest(state.words.begin() + static_cast<std::ptrdiff_t>(state.next), state.words.end());
  auto continued = unknownHook_(hookName, value, std::move(rest));
  if (!continued.ok()) return continued.error();
  state.words = std::move(*continued);
  state.next = 0;
  return {};
}

// A value is taken from, in order, an attached value, the declared optional value, or the next
// word. "--port 5432" takes "5432". "--port -1" is refused because "-1" looks like an option,
// while "--port=-1" stores -1.
Status Parser::takeValue(ParseState& state, const Option& option, const std::optional<std::string>& attached) const {
  if (isFlag(option)) {
    if (attached) return Errorf(kBoolWithArgument, optionNames(option));
    *std::get<bool*>(option.Field) = true;
    state.given.insert(&option);
    return {};
  }
  std::string value;
  if (attached) {
    value = *attached;
  } else if (option.OptionalValue) {
    value = *option.OptionalValue;
  } else if (state.next >= state.words.size()) {
    return Errorf(kExpectedArgument, optionNames(option));
  } else if (looksLikeOption(state.words[state.next])) {
    return Errorf(kExpectedArgumentGotOption, optionNames(option), state.words[state.next]);
  } else {
    value = state.words[state.next++];
  }
  const Status stored = store(option, value);
  if (!stored.ok()) return stored;
  state.given.insert(&option);
  return {};
}

Status Parser::parseOption(ParseState& state, const std::string& word) const {
  // The word is split at the first "=", so "--opt=a=b" gives the value "a=b". A lone "--" gives an
  // empty name, which no declared option has, so it goes to the unknown path.
  if (word.starts_with("--")) {
    const std::string body = word.substr(2);
    const size_t eq = body.find('=');
    const std::string name = body.substr(0, eq);
    const std::optional<std::string> attached =
        eq == std::string::npos ? std::nullopt : std::optional<std::string>(body.substr(eq + 1));
    const Option* option = findLong(name);
    if (option == nullptr) return unknownOption(state, name, attached, name);
    return takeValue(state, *option, attached);
  }
  const std::string cluster = word.substr(1);
  // "-x=5": a value is attached only right after a single letter.
  if (cluster.size() >= 2 && cluster[1] == '=') {
    const std::string name = cluster.substr(0, 1);
    const std::string attached = cluster.substr(2);
    const Option* option = findShort(cluster[0]);
    if (option == nullptr) return unknownOption(state, name, attached, name);
    return takeValue(state, *option, attached);
  }
  // "-vp5432" sets the flag v and gives p the value "5432". In "-vp", p has no rest and so takes
  // the next word.
  for (size_t i = 0; i < cluster.size(); ++i) {
    const Option* option = findShort(cluster[i]);
    if (option == nullptr) return unknownOption(state, cluster, std::nullopt, std::string(1, cluster[i]));
    if (isFlag(*option)) {
      const Status set = takeValue(state, *option, std::nullopt);
      if (!set.ok()) return set;
      continue;
    }
    // The first letter that takes a value takes the rest of the cluster.
    const std::string rest = cluster.substr(i + 1);
    return takeValue(state, *option, rest.empty() ? std::nullopt : std::optional<std::string>(rest));
  }
  return {};
}

// Until a command is active, only a word equal to a command's name activates it. After that, words
// fill the positional arguments in order, and a list argument takes all the rest. Other words
// become leftovers.
void Parser::parseWord(ParseState& state, const std::string& word) {
  if (const Command* command = Active()) {
    if (state.positional < command->Args.size()) {
      const Positional& arg = command->Args[state.positional];
      if (auto* list = std::get_if<std::vector<std::string>*>(&arg.Field)) {
        // The list is cleared on its first word, so values already in the vector are replaced
        // rather than extended.
        if (state.filled[state.positional] == 0) (*list)->clear();
        (*list)->push_back(word);
        ++state.filled[state.positional];
        return;
      }
      *std::get<std::string*>(arg.Field) = word;
      ++state.filled[state.positional++];
      return;
    }
    state.leftovers.push_back(word);
    return;
  }
  for (size_t i = 0; i < commands_.size(); ++i) {
    if (commands_[i].Name == word) {
      active_ = i;
      state.filled.assign(commands_[i].Args.size(), 0);
      return;
    }
  }
  state.leftovers.push_back(word);
}

Status Parser::checkRequired(const ParseState& state) const {
  const Command* command = Active();
  if (command == nullptr) return {};
  std::vector<std::string> missing;
  for (size_t i = 0; i < command->Args.size(); ++i) {
    const Positional& arg = command->Args[i];
    if (!arg.Required || state.filled[i] > 0) continue;
    missing.push_back(isList(arg) ? "`" + arg.Name + " (at least 1 argument)`" : "`" + arg.Name + "`");
  }
  if (missing.empty()) return {};
  if (missing.size() == 1) return Errorf(kRequiredArgument, missing[0]);
  const std::string last = missing.back();
  missing.pop_back();
  std::string head;
  // With missing a, b and c, head is "`a`, `b`" and last is "`c`".
  for (size_t i = 0; i < missing.size(); ++i) head += (i > 0 ? ", " : "") + missing[i];
  return Errorf(kRequiredArguments, head, last);
}

Status Parser::checkCommand(const ParseState& state) const {
  // No error when no commands are declared or one was chosen.
  if (commands_.empty() || active_) return {};
  std::vector<std::string> names;
  for (const Command& command : commands_) names.push_back(command.Name);
  std::sort(names.begin(), names.end());
  const std::string specify = Sprintf(kSpecifyCommand, joinChoices(names));
  if (state.leftovers.empty()) return Error(specify);
  const std::string& word = state.leftovers.front();
  const std::string unknown = Sprintf(kUnknownCommand, word);
  // The closest name, the first in byte-wise order on a tie.
  const std::string* closest = &names.front();
  size_t distance = editDistance(word, names.front());
  for (const std::string& name : names) {
    const size_t d = editDistance(word, name);
    if (d < distance) {
      closest = &name;
      distance = d;
    }
  }
  // A suggestion is made only when the distance is under half the closest name's length. For
  // example, "lst" against "list" is 1/4 = 0.25, so "list" is suggested.
  if (static_cast<double>(distance) / static_cast<double>(closest->size()) < 0.5) {
    return Errorf(kDidYouMean, unknown, *closest);
  }
  return Error(unknown + ". " + specify);
}

Result<std::vector<std::string>> Parser::Parse(std::vector<std::string> args) {
  // Each Parse chooses its command afresh. Fields still hold whatever earlier parses stored in
  // them.
  active_.reset();
  ParseState state;
  state.words = std::move(args);
  while (state.next < state.words.size()) {
    // A copy, because a hook may replace state.words while this word is in use.
    const std::string word = state.words[state.next++];
    if (!looksLikeOption(word)) {
      parseWord(state, word);
      continue;
    }
    const Status ok = parseOption(state, word);
    if (!ok.ok()) return ok.error();
  }
  // Defaults are stored after all words are parsed, so they never overwrite a value given on the
  // line. Options of commands that were not chosen keep their fields untouched.
  for (const Option* option : scopeOptions(Active())) {
    if (!option->Default || state.given.count(option) > 0) continue;
    const Status stored = store(*option, *option->Default);
    if (!stored.ok()) return stored.error();
  }
  if (Status ok = checkRequired(state); !ok.ok()) return ok.error();
  if (Status ok = checkCommand(state); !ok.ok()) return ok.error();
  if (const Command* command = Active()) {
    // The runner gets the leftover words, and its error ends the parse.
    if (Status ran = command->Runner->Execute(state.leftovers); !ran.ok()) return ran.error();
  }
  return std::move(state.leftovers);
}

std::string Parser::usageLine() const {
  if (!usage_.empty()) return name_ + " " + usage_;
  if (commands_.empty()) return name_;
  const Command* command = Active();
  if (command == nullptr) return name_ + " [OPTIONS] <command>";
  // For example, "tool [OPTIONS] dump [dump-OPTIONS] file [more...]" for a command with options, a
  // required argument "file" and an optional list "more".
  std::string line = name_ + " [OPTIONS] " + command->Name;
  if (!command->Options.empty()) line += " [" + command->Name + "-OPTIONS]";
  for (const Positional& arg : command->Args) {
    const std::string shown = arg.Name + (isList(arg) ? "..." : "");
    line += arg.Required ? " " + shown : " [" + shown + "]";
  }
  return line;
}

void Parser::WriteHelp(std::ostream& out) const {
  out << "Usage:\n  " << usageLine() << "\n";
  writeOptions(out, kDefaultGroupTitle, defaultOptions_);
  for (const Group& group : groups_) writeOptions(out, group.Title, group.Options);
  // Once a command is active, the help shows that command's options and arguments instead of the
  // sorted list of command names.
  if (const Command* command = Active()) {
    writeOptions(out, command->Name + " command options", command->Options);
    writeArguments(out, command->Name + " command arguments", command->Args);
    return;
  }
  if (commands_.empty()) return;
  std::vector<std::string> names;
  for (const Command& command : commands_) names.push_back(command.Name);
  std::sort(names.begin(), names.end());
  out << "\nAvailable commands:\n";
  for (const std::string& name : names) out << "  " << name << "\n";
}

}  // namespace qtools::flags
