// The loader's command line and its three commands (see quarnsql.h).
#include "quarnsql/quarnsql.h"

#include <errno.h>

#include "common/log/log.h"
#include "common/password/password.h"
#include "common/version/version.h"
#include "quarnsql/ddl.h"
#include "quarnsql/pg_handle.h"
#include "quarnsql/schema_builder.h"

namespace qtools::quarnsql {
namespace {

constexpr const char* kAppName = "quarnsql";
// The views of the schema that import creates in: the current schema, which
// is public unless the search path names an earlier schema that exists (such
// as one named like the user).
constexpr const char* kViewsQuery =
    "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
    "AND table_type = 'VIEW';";

// Every byte but the unreserved characters of a URL as %XX, so that no user
// name, password or host can change the URL's structure.
std::string percentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// The host as the URL carries it. A bracketed IPv6 literal ("[::1]", as psql
// takes it) loses its brackets, which would otherwise be encoded as part of
// the name; the client reads a bare literal or a socket folder back from
// its encoded form.
std::string urlHost(const std::string& host) {
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed && host.find(':') != std::string::npos) return percentEncode(host.substr(1, host.size() - 2));
  return percentEncode(host);
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::vector<flags::Option> commonOptions(CommonOptions& common) {
  return {
      {"host", 'h', "", "database server host or socket directory", "localhost", std::nullopt, &common.Hostname},
      {"port", 'p', "", "database server port", "27032", std::nullopt, &common.Port},
      {"password", 'W', "", "database password", std::nullopt, std::nullopt, &common.Password},
  };
}

flags::Positional usernameArg(std::string& field) { return {"Username", "database username", true, &field}; }

// Runs a command unless --help or --version was given: those only print text.
class RunUnlessHelpOrVersion final : public flags::Commander {
 public:
  RunUnlessHelpOrVersion(const Options& options, flags::Commander& command) : options_(options), command_(command) {}
  Status Execute(const std::vector<std::string>& args) override {
    if (options_.Help || options_.Version) return {};
    return command_.Execute(args);
  }

 private:
  const Options& options_;
  flags::Commander& command_;
};

}  // namespace

Result<std::string> CommonOptions::PostgresUrl(const std::string& username) {
  if (Password.empty()) {
    auto typed = password::Prompt();
    if (!typed) return typed.error();
    Password = std::move(typed).value();
  }
  return format::Sprintf("postgresql://%s:%s@%s:%v/%s?sslmode=disable", percentEncode(username),
                         percentEncode(Password), urlHost(Hostname), Port, percentEncode(username));
}

Status ImportCommand::Execute(const std::vector<std::string>&) {
  auto url = Common.PostgresUrl(Args.Username);
  if (!url) return url.error();
  SchemaBuilder builder;
  builder.PgUrl = std::move(url).value();
  builder.Files = Args.Files;
  return builder.Build();
}

Status DropCommand::Execute(const std::vector<std::string>&) {
  auto url = Common.PostgresUrl(Args.Username);
  if (!url) return url.error();
  auto db = PgHandle::Open(*url);
  if (!db.ok()) return db.error();

  std::vector<std::string> shown;
  if (!Args.Tables.empty() && !All) {
    shown = Args.Tables;
  } else if (Args.Tables.empty() && All) {
    auto views = (*db)->QueryColumn(kViewsQuery);
    if (!views.ok()) return views.error();
    shown = std::move(*views);
  } else {
    return Errorf("you must specify --all or specify one or more tables to drop");
  }
  if (shown.empty()) {
    log::Logf(0, "no tables to drop for user %s", Args.Username);
    return {};
  }

  // Logged before the names are quoted on the connection, so a server that
  // cannot be reached fails under this line.
  log::Logf(0, "dropping table(s) %v for user %s", join(shown, ", "), Args.Username);
  // Qualified with the schema that import creates in, so that a name never
  // reaches a table of a later schema of the search path.
  auto schema = (*db)->CurrentSchema();
  if (!schema.ok()) return schema.error();
  std::vector<std::string> dropList;
  for (const auto& name : shown) {
    auto foreignTable = ForeignTableName(**db, name);
    if (!foreignTable.ok()) return foreignTable.error();
    dropList.push_back(*schema + "." + *foreignTable);
  }
  return (*db)->Exec(format::Sprintf("DROP FOREIGN TABLE %s CASCADE;", join(dropList, ", ")));
}

Status ListCommand::Execute(const std::vector<std::string>&) {
  auto url = Common.PostgresUrl(Args.Username);
  if (!url) return url.error();
  auto db = PgHandle::Open(*url);
  if (!db.ok()) return db.error();
  auto views = (*db)->QueryColumn(kViewsQuery);
  if (!views.ok()) return views.error();
  for (const auto& name : *views) *Out << name << '\n';
  Out->flush();
  return {};
}

Status Execute(const std::vector<std::string>& args) {
  Options options;
  RunUnlessHelpOrVersion importRunner(options, options.Import);
  RunUnlessHelpOrVersion dropRunner(options, options.Drop);
  RunUnlessHelpOrVersion listRunner(options, options.List);

  // The help shows the program file's name; messages use the fixed name.
  flags::Parser parser(program_invocation_short_name);
  std::vector<flags::Option> dropOptions = commonOptions(options.Drop.Common);
  dropOptions.push_back({"all", 0, "", "drops all the database tables", "false", std::nullopt, &options.Drop.All});
  for (Status s : {
           parser.AddOption({"help", 0, "", "", std::nullopt, std::nullopt, &options.Help}),
           parser.AddOption({"version", 0, "", "", std::nullopt, std::nullopt, &options.Version}),
           parser.AddCommand({"import",
                              commonOptions(options.Import.Common),
                              {usernameArg(options.Import.Args.Username),
                               {"Files", "a schema file (may be specified more than once)", true,
                                &options.Import.Args.Files}},
                              &importRunner}),
           parser.AddCommand({"drop",
                              dropOptions,
                              {usernameArg(options.Drop.Args.Username),
                               {"Tables", "database tables to drop", false, &options.Drop.Args.Tables}},
                              &dropRunner}),
           parser.AddCommand({"list", commonOptions(options.List.Common), {usernameArg(options.List.Args.Username)},
                              &listRunner}),
       }) {
    if (!s.ok()) return s;
  }

  auto parsed = parser.Parse(args);
  if (options.Help) {
    parser.WriteHelp(std::cout);
    return {};
  }
  if (options.Version) {
    version::Print(kAppName);
    return {};
  }
  if (!parsed.ok()) return parsed.error();
  return {};
}

}  // namespace qtools::quarnsql
