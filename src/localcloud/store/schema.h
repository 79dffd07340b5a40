#pragma once
// The store's one schema, kept as numbered steps. A data folder records the step it has
// reached in SQLite's user_version; opening it runs the steps after that one, each in its
// own transaction, so an interrupted upgrade resumes where it stopped.
#include <sqlite3.h>

#include "base/error.h"

namespace tessaro::localcloud {

// The version this program writes. Folders made before versions were recorded read as 0.
int schema_version();

// Brings the open database up to schema_version(). Refuses a folder from a newer program
// rather than guessing at tables it does not know.
Result<> migrate(sqlite3* db);

}  // namespace tessaro::localcloud
