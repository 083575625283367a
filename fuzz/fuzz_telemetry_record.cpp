// Reads arbitrary text as "telemetry.json" and checks what must hold whatever the input: a record
// that reads writes the file's bytes, which read back to the same record and are written the same
// way again; and those bytes have the file's fixed shape.

#include "app/telemetry_record/telemetry_record.h"
#include "fuzz_check.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = app::TelemetryRecord::from_text(text);
    if (!record) return 0;

    const std::string written = record->to_file_text();
    const std::string expected_start
        = "{\n  \"preference\": \"" + std::string(app::preference_name(record->preference)) + "\",\n";
    fuzz::check(written.starts_with(expected_start) && written.ends_with("\n}\n"), "file shape", written);

    const auto again = app::TelemetryRecord::from_text(written);
    if (!again) fuzz::violated("the written record does not read back", again.error());
    fuzz::check(*again == *record, "the record read back differs", written);
    fuzz::check(again->to_file_text() == written, "writing the record again changes its bytes", written);
    return 0;
}
