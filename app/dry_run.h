#pragma once
// `kadrillo --batch --dry-run JOB.txt`: prints the job record, one field a line.

#include <iosfwd>
#include <string>

#include "settings/extract_settings.h"

namespace kadrillo::app {

// Writes the record in the dry run's fixed form.
void printJobRecord(const ExtractSettings& job, std::ostream& out);

}  // namespace kadrillo::app
