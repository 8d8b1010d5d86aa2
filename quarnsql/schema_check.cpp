// Reading and checking one schema file (see schema_check.h).
#include "quarnsql/schema_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/log/log.h"
#include "quarnsql/schema_check_detail.h"
#include "quarnvorsk/relational/schema_file.h"

namespace qtools::quarnsql {
namespace {

// Schema files hold one entry per table and column; a file past this size
// is refused instead of being read until memory runs out (a device or a
// pipe that never ends, a wrong file).
constexpr size_t kMaxFileBytes = size_t{64} << 20;

Error tooLarge(const std::string& path) {
  return Errorf("the schema file %s is larger than 64 MiB, the most a schema file may hold", path);
}

Result<std::string> readFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  std::string text;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
      close(fd);
      return tooLarge(path);
    }
    text.reserve(static_cast<size_t>(st.st_size));
  }
  // Whatever the file claims, no more than one byte past the bound is read.
  char buf[65536];
  while (text.size() <= kMaxFileBytes) {
    const ssize_t n = read(fd, buf, std::min(sizeof buf, kMaxFileBytes + 1 - text.size()));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return Errorf("read %s: %s", path, std::strerror(err));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (text.size() > kMaxFileBytes) return tooLarge(path);
  return text;
}

Status validateColumn(const relational::Column& column, size_t position, const relational::Table& table) {
  if (column.Name.empty()) {
    return Errorf("A column name is required but the column in position %d for the %q table has none.", position,
                  table.Name);
  }
  if (column.SqlType.empty()) {
    return Errorf("A column type is required but the %q column for the %q table has none.", column.Name,
                  table.Name);
  }
  return {};
}

Status validateTable(const relational::Table& table, size_t position, const relational::Database& database) {
  if (table.Name.empty()) {
    return Errorf("A table name is required but the table in position %d in the %q database has none.", position,
                  database.Name);
  }
  if (table.CollectionName.empty()) {
    return Errorf("A collection name is required but the collection for the %q table in the %q database has none.",
                  table.Name, database.Name);
  }
  if (table.Columns.empty()) {
    return Errorf("Columns are required but the %q table in the %q database has none.", table.Name, database.Name);
  }
  for (size_t i = 0; i < table.Columns.size(); ++i) {
    if (Status s = validateColumn(table.Columns[i], i, table); !s.ok()) return s;
  }
  return {};
}

// Checks the records of a decoded schema in file order; the first fault's message.
Status validateSchema(const quarnvorsk::Schema& schema) {
  for (size_t d = 0; d < schema.Databases.size(); ++d) {
    const relational::Database& database = schema.Databases[d];
    if (database.Name.empty()) {
      return Errorf("A database is required but the schema in position %d has none.", d);
    }
    if (database.Tables.empty()) {
      return Errorf("Tables are required but the %q database has none.", database.Name);
    }
    for (size_t t = 0; t < database.Tables.size(); ++t) {
      if (Status s = validateTable(*database.Tables[t], t, database); !s.ok()) return s;
    }
  }
  return {};
}

}  // namespace

Result<bson::Value> makeJsonCompatible(bson::Value value) {
  if (value.is<bson::D>()) {
    for (auto& element : value.as<bson::D>()) {
      auto converted = makeJsonCompatible(std::move(element.Val));
      if (!converted.ok()) return converted.error();
      element.Val = std::move(*converted);
    }
    return value;
  }
  if (value.is<bson::Map>()) {
    bson::D keyed;
    for (auto& [key, val] : value.as<bson::Map>()) {
      if (!key.is<std::string>()) return Errorf("Found a non-string key: %v", key);
      auto converted = makeJsonCompatible(std::move(val));
      if (!converted.ok()) return converted.error();
      keyed.push_back({key.as<std::string>(), std::move(*converted)});
    }
    return bson::Value(std::move(keyed));
  }
  if (value.is<bson::Array>()) {
    for (auto& element : value.as<bson::Array>()) {
      auto converted = makeJsonCompatible(std::move(element));
      if (!converted.ok()) return converted.error();
      element = std::move(*converted);
    }
    return value;
  }
  return value;
}

Result<quarnvorsk::Schema> ReadVorsk(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return text.error();
  auto content = relational::ReadSchemaFile(*text, path);
  if (!content.ok()) return content.error();
  // Not an error (the file describes no tables), but a misspelt key would
  // otherwise import nothing without a word.
  if (!content->HasSchemaKey) log::Logf(0, "no schema found in %s", path);
  quarnvorsk::Schema& schema = content->Schema;
  if (Status s = validateSchema(schema); !s.ok()) return s.error();

  // Only a valid schema has its pipelines converted.
  for (auto& database : schema.Databases) {
    for (auto& table : database.Tables) {
      for (auto& stage : table->Pipeline) {
        if (!stage) continue;  // a null stage stays null
        auto converted = makeJsonCompatible(bson::Value(std::move(*stage)));
        if (!converted.ok()) {
          return Errorf("Pipeline for table %s, database %s could not be parsed: %s", table->Name, database.Name,
                        converted.error());
        }
        stage = std::move(converted->as<bson::D>());
      }
    }
  }
  return std::move(schema);
}

}  // namespace qtools::quarnsql
