// The schema export driver (see quarnvorsk.h).
#include "quarnvorsk/quarnvorsk.h"

#include "common/log/log.h"
#include "quarnvorsk/output.h"
#include "quarnvorsk/quarn/quarn.h"
#include "quarnvorsk/relational/schema_file.h"

namespace qtools::quarnvorsk {

namespace bson = quarnlink::bson;

std::vector<flags::Option> OutputOptions::Options() {
  return {
      {.Long = "customFilterField",
       .Short = 'f',
       .Description = "the name of the field to use with a custom quarn filter field (defaults to no custom filter "
                      "field).",
       .Field = &CustomFilterField},
      {.Long = "out",
       .Short = 'o',
       .Description = "output file, or '-' for standard out (defaults to standard out)",
       .Field = &Out},
  };
}

Status SchemaGenerator::validateOptions() const {
  if (ToolOptions.Namespace.DB.empty()) {
    return Error("cannot export a schema without a specified database");
  }
  return {};
}

Status SchemaGenerator::Init() {
  if (auto st = validateOptions(); !st) return st;

  auto provider = db::NewSessionProvider(ToolOptions, prompt_);
  if (!provider) return provider.error();
  provider_ = std::move(provider).value();
  provider_->SetFlags(db::DisableSocketTimeout);
  return {};
}

Result<Schema> SchemaGenerator::Generate() {
  auto output = OpenSchemaOutput(OutputOptions.Out);
  if (!output) return output.error();

  auto database = ToolOptions.Namespace.Collection.empty() ? ExportSchemaForDatabase() : ExportSchemaForCollection();
  if (!database) return database.error();
  if (!OutputOptions.CustomFilterField.empty()) addFilterColumns(*database);

  Schema schema;
  schema.Databases.push_back(std::move(database).value());
  SchemaOutput& destination = **output;
  const relational::TextWriter write = [&](std::string_view text) { return destination.Write(text); };
  if (auto st = relational::WriteSchemaFile(schema, write); !st) return st.error();
  if (auto st = destination.Commit(); !st) return st.error();
  return schema;
}

void SchemaGenerator::addFilterColumns(relational::Database& database) const {
  for (auto& table : database.Tables) {
    // A table that has a column of that name keeps it and gets no filter column.
    (void)table->AddColumn(OutputOptions.CustomFilterField, std::string(quarn::FilterTypeName));
  }
}

Result<quarnlink::Session> SchemaGenerator::Connect() {
  auto session = provider_->GetSession();
  if (!session) return Errorf("can't create session: %v", session.error());
  return session;
}

Result<relational::Database> SchemaGenerator::ExportSchemaForDatabase() {
  auto session = Connect();
  if (!session) return session.error();
  session_.emplace(std::move(session).value());

  const std::string& dbName = ToolOptions.Namespace.DB;
  log::Logf(1, "Exporting schema for database %q.", dbName);
  const quarnlink::Database handle = session_->DB(dbName);
  auto names = handle.CollectionNames();
  if (!names) return Errorf("Can't get the collection names for %s,  session: %v", dbName, names.error());

  relational::Database database;
  database.Name = dbName;
  for (const auto& name : *names) {
    if (auto st = mapCollection(database, handle.C(name)); !st) return st.error();
  }
  return database;
}

Result<relational::Database> SchemaGenerator::ExportSchemaForCollection() {
  auto session = Connect();
  if (!session) return session.error();
  session_.emplace(std::move(session).value());

  relational::Database database;
  database.Name = ToolOptions.Namespace.DB;
  const auto collection = session_->DB(database.Name).C(ToolOptions.Namespace.Collection);
  if (auto st = mapCollection(database, collection); !st) return st.error();
  return database;
}

namespace {

bson::Array samplePipeline() {
  return {bson::Value(bson::D{{"$sample", bson::Value(bson::D{{"size", bson::Value(SampleSize)}})}})};
}

}  // namespace

Status SchemaGenerator::mapCollection(relational::Database& database, const quarnlink::Collection& collection) {
  if (collection.Name().starts_with("system.")) {
    log::Logf(1, "Skipping system collection %q.", collection.Name());
    return {};
  }
  log::Logf(1, "Exporting tables for %q.", collection.FullName());

  auto iter = collection.Pipe(samplePipeline()).AllowDiskUse().Iter();
  if (auto st = iter.Err(); !st) return st;

  // Samples are folded where they lie in the reply, never decoded, and the
  // server prepares each next batch while one is folded.
  quarn::Collection model(collection.Name());
  // The sample ends at the size asked for, however many documents the
  // server goes on sending: a cursor that never ends cannot hold the run.
  int32_t taken = 0;
  for (bson::DocView doc; taken < SampleSize && iter.NextView(&doc); ++taken) {
    log::Logf(3, "Including sample: %v", doc);
    model.IncludeSample(doc);
  }
  // A failure while fetching a later batch or decoding a document ends the
  // export: mapping a partial sample would pass it off as complete.
  if (auto st = iter.Err(); !st) return st;
  // Kills a cursor left open; the sample is whole whatever the kill answers.
  (void)iter.Close();

  auto indexes = collection.Indexes();
  if (!indexes) return indexes.error();
  std::vector<relational::IndexKey> keys;
  keys.reserve(indexes->size());
  for (const auto& index : *indexes) keys.push_back(index.Key);
  return database.Map(model, keys);
}

}  // namespace qtools::quarnvorsk
