// The schema export driver (see quarnvorsk.h).
#include "quarnvorsk/quarnvorsk.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/format/format.h"
#include "common/log/log.h"
#include "quarnvorsk/output.h"
#include "quarnvorsk/quarn/quarn.h"
#include "quarnvorsk/relational/schema_file.h"

namespace qtools::quarnvorsk {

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
  if (auto st = exportCollections(database, *names); !st) return st.error();
  return database;
}

Result<relational::Database> SchemaGenerator::ExportSchemaForCollection() {
  auto session = Connect();
  if (!session) return session.error();
  session_.emplace(std::move(session).value());

  relational::Database database;
  database.Name = ToolOptions.Namespace.DB;
  if (auto st = exportCollections(database, {ToolOptions.Namespace.Collection}); !st) return st.error();
  return database;
}

namespace {

bool isSystemCollection(const std::string& name) { return name.starts_with("system."); }

bson::Array samplePipeline() {
  return {bson::Value(bson::D{{"$sample", bson::Value(bson::D{{"size", bson::Value(SampleSize)}})}})};
}

// What sampling one collection hands to its mapping: the folded model and
// the index keys, or the error that ended the sampling; and, at verbosity
// 3, the log lines of the documents read, for the main thread to log.
struct CollectionSample {
  explicit CollectionSample(std::string name) : Model(std::move(name)) {}
  quarn::Collection Model;
  std::vector<relational::IndexKey> Keys;
  std::vector<std::string> SampleLines;
  Status Outcome;
};

// Samples collections on up to kSamplers worker threads, each over its own
// copy of the session and so over its own connection, while the caller
// takes the samples in collection order. The aggregates are sent in
// collection order as well: each waits until the one before it has been
// answered, so that a server that draws every sample from one random
// sequence picks the same documents as when the collections are sampled one
// after the other. The batches, the folding and the index listings of
// different collections overlap freely. After a failure no further
// collection is started, and the collections before it get kFinishGrace to
// finish; the destructor interrupts the workers' sessions, which ends any
// request still waiting on the server, and joins them.
class CollectionSampler {
 public:
  static constexpr size_t kSamplers = 4;
  // How many collections the workers may run ahead of the one taken last,
  // which bounds the samples held at once.
  static constexpr size_t kAhead = 2 * kSamplers;
  // How long the collections before a failed one may still take: long enough
  // for requests already answered or on their way, so that the run ends as
  // a sequential one would have, and short enough that a collection whose
  // server has stopped answering does not hold back the failure.
  static constexpr std::chrono::seconds kFinishGrace{2};

  CollectionSampler(const quarnlink::Session& session, const std::string& dbName, std::vector<std::string> names,
                    bool keepSampleLines)
      : dbName_(dbName), names_(std::move(names)), keepSampleLines_(keepSampleLines), samples_(names_.size()) {
    const size_t workers = std::min(kSamplers, names_.size());
    for (size_t i = 0; i < workers; ++i) sessions_.push_back(session.Copy());
    for (const auto& own : sessions_) workers_.emplace_back([this, &own] { work(own); });
  }

  ~CollectionSampler() {
    stop();
    for (auto& own : sessions_) own.Interrupt();
    for (auto& worker : workers_) worker.join();
  }

  CollectionSampler(const CollectionSampler&) = delete;
  CollectionSampler& operator=(const CollectionSampler&) = delete;

  // The sample of the collection `index`, once it is done; indexes are
  // taken in turn from 0, each once. Once a collection has failed, one not
  // done within kFinishGrace gives way to the failed sample earliest in
  // collection order, whose error ends the run.
  CollectionSample Take(size_t index) {
    std::unique_lock lock(mu_);
    const auto done = [&] { return samples_[index].has_value(); };
    changed_.wait(lock, [&] { return done() || firstFailure_; });
    if (!done() && !changed_.wait_until(lock, *firstFailure_ + kFinishGrace, done)) {
      return std::move(*samples_[*earliestFailed_]);
    }
    CollectionSample sample = std::move(*samples_[index]);
    samples_[index].reset();
    taken_ = index + 1;
    changed_.notify_all();
    return sample;
  }

 private:
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    changed_.notify_all();
  }

  // Keeps a collection's failure; the first one stops the sampling.
  void recordFailure(size_t index) {
    stopped_ = true;
    if (!firstFailure_) firstFailure_ = std::chrono::steady_clock::now();
    earliestFailed_ = std::min(earliestFailed_.value_or(index), index);
  }

  // Claims the next collection, when one is left and may be started.
  std::optional<size_t> claim() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stopped_ || next_ == names_.size() || next_ < taken_ + kAhead; });
    if (stopped_ || next_ == names_.size()) return std::nullopt;
    return next_++;
  }

  void work(const quarnlink::Session& session) {
    const quarnlink::Database db = session.DB(dbName_);
    while (const auto index = claim()) {
      // A collection whose turn never came is left unsampled.
      if (!awaitTurn(*index)) return;
      CollectionSample sample = this->sample(db.C(names_[*index]), *index);
      std::lock_guard lock(mu_);
      if (!sample.Outcome) recordFailure(*index);
      samples_[*index].emplace(std::move(sample));
      changed_.notify_all();
    }
  }

  CollectionSample sample(const quarnlink::Collection& collection, size_t index) {
    CollectionSample out(collection.Name());
    auto iter = collection.Pipe(samplePipeline()).AllowDiskUse().Iter();
    passTurn(index, iter.Err().ok());
    if (auto st = iter.Err(); !st) {
      out.Outcome = st;
      return out;
    }

    // Samples are folded where they lie in the reply, never decoded, and the
    // server prepares each next batch while one is folded.
    // The sample ends at the size asked for, however many documents the
    // server goes on sending: a cursor that never ends cannot hold the run.
    int32_t taken = 0;
    for (bson::DocView doc; taken < SampleSize && iter.NextView(&doc); ++taken) {
      if (keepSampleLines_) out.SampleLines.push_back(format::Sprintf("Including sample: %v", doc));
      out.Model.IncludeSample(doc);
    }
    // A failure while fetching a later batch or decoding a document ends the
    // export: mapping a partial sample would pass it off as complete.
    if (auto st = iter.Err(); !st) {
      out.Outcome = st;
      return out;
    }
    // Kills a cursor left open; the sample is whole whatever the kill answers.
    (void)iter.Close();

    auto indexes = collection.Indexes();
    if (!indexes) {
      out.Outcome = indexes.error();
      return out;
    }
    out.Keys.reserve(indexes->size());
    for (const auto& listed : *indexes) out.Keys.push_back(listed.Key);
    return out;
  }

  // Waits until the aggregate of the collection before `index` has been
  // answered; false when the sampling has been stopped meanwhile.
  bool awaitTurn(size_t index) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stopped_ || answered_ == index; });
    return answered_ == index && !stopped_;
  }

  // Lets the next aggregate go; a failed one stops the sampling first, so
  // that no later collection sends its own.
  void passTurn(size_t index, bool succeeded) {
    std::lock_guard lock(mu_);
    if (!succeeded) stopped_ = true;
    answered_ = index + 1;
    changed_.notify_all();
  }

  const std::string dbName_;
  const std::vector<std::string> names_;
  const bool keepSampleLines_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::optional<CollectionSample>> samples_;  // done and not yet taken
  size_t next_ = 0;      // the next collection to claim
  size_t answered_ = 0;  // how many aggregates have been answered, in order
  size_t taken_ = 0;     // how many samples the caller has taken
  bool stopped_ = false;
  std::optional<std::chrono::steady_clock::time_point> firstFailure_;  // when a collection first failed
  std::optional<size_t> earliestFailed_;                                // the failed collection first in order
  std::vector<quarnlink::Session> sessions_;  // one per worker
  std::vector<std::thread> workers_;          // last: started once the rest is ready
};

}  // namespace

Status SchemaGenerator::exportCollections(relational::Database& database, const std::vector<std::string>& names) {
  std::vector<std::string> sampled;
  for (const auto& name : names) {
    if (!isSystemCollection(name)) sampled.push_back(name);
  }
  CollectionSampler sampler(*session_, database.Name, std::move(sampled), log::ProcessLogger().verbosity() >= 3);

  const quarnlink::Database handle = session_->DB(database.Name);
  const auto announce = [&](const std::string& collection) {
    log::Logf(1, "Exporting tables for %q.", handle.C(collection).FullName());
  };
  size_t next = 0;
  for (const auto& name : names) {
    if (isSystemCollection(name)) {
      log::Logf(1, "Skipping system collection %q.", name);
      continue;
    }
    announce(name);
    CollectionSample sample = sampler.Take(next++);
    // A later collection failed, and this one did not finish within the grace.
    if (sample.Model.Name != name) announce(sample.Model.Name);
    for (const auto& line : sample.SampleLines) log::Log(3, line);
    if (!sample.Outcome) return sample.Outcome;
    if (auto st = database.Map(sample.Model, sample.Keys); !st) return st;
  }
  return {};
}

}  // namespace qtools::quarnvorsk
