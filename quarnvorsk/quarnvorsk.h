// The schema export driver of quarnvorsk: checks the options, prepares the
// session provider, samples one database (or one collection) with $sample,
// several collections at once, maps every sample to tables in collection
// order, adds the custom filter column and writes the schema file to the
// output as it is produced.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/db/db.h"
#include "common/errors/errors.h"
#include "common/options/options.h"
#include "quarnlink/quarnlink.h"
#include "quarnvorsk/output.h"
#include "quarnvorsk/relational/relational.h"

namespace qtools::quarnvorsk {

//! The generator's own option group, "output options".
class OutputOptions : public options::ExtraOptions {
 public:
  std::string CustomFilterField;
  std::string Out;

  /// "output".
  std::string Name() const override { return "output"; }
  /// --customFilterField/-f and --out/-o.
  std::vector<flags::Option> Options() override;
};

//! How many documents are sampled from each collection.
inline constexpr int32_t SampleSize = 1000;

//! One run of the generator over the options that the entry owns and has
//! completed (Out set, "-" for standard output); it only reads them.
class SchemaGenerator {
 public:
  SchemaGenerator(const options::ToolOptions& toolOptions, const OutputOptions& outputOptions,
                  password::Streams prompt = {})
      : ToolOptions(toolOptions), OutputOptions(outputOptions), prompt_(prompt) {}

  const options::ToolOptions& ToolOptions;
  const quarnvorsk::OutputOptions& OutputOptions;

  /// Checks the options and creates the session provider (which may prompt
  /// for the password); contacts no server.
  Status Init();
  /// Prepares the output, exports, adds the filter columns and writes the schema.
  Result<Schema> Generate();
  /// A session from the provider.
  Result<quarnlink::Session> Connect();
  /// Every collection of the --db database, in byte order.
  Result<relational::Database> ExportSchemaForDatabase();
  /// The one collection named by --collection.
  Result<relational::Database> ExportSchemaForCollection();

 private:
  Status validateOptions() const;
  // Samples the collections (up to four at once, each over its own
  // connection) and maps them in the order given; system collections are skipped.
  Status exportCollections(relational::Database& database, const std::vector<std::string>& names);
  void addFilterColumns(relational::Database& database) const;

  password::Streams prompt_;
  std::unique_ptr<db::SessionProvider> provider_;
  std::optional<quarnlink::Session> session_;
};

}  // namespace qtools::quarnvorsk
