/*
 * Parses "BITSTREAM key=value ..." log lines into a BitstreamObservation, renders an observation
 * as a one-line summary, and converts it to and from JSON. parseBitstreamReportLine strips the
 * prefix, splits the rest into whitespace-separated words with fields, and lets each recognised
 * key fill one member. Numeric keys go through decimalOrZero and the git, built_at and sha256 keys
 * go through unlessPlaceholder. observationToJSON leaves out empty and zero members, and
 * observationFromJSON leaves missing keys empty, so those members come back as empty or zero.
 */
#include "bitstream/report_line.h"

#include <fmt/format.h>

#include <vector>

#include "bitstream/decimal.h"
#include "bitstream/json_fields.h"
#include "core/text.h"

namespace qv::bitstream {
namespace {

// A value that is not a decimal becomes 0, e.g. "cycle_count=abc" gives 0. Summary and
// observationToJSON skip zero numbers, so a bad value looks the same as an absent one.
std::int64_t decimalOrZero(std::string_view text) { return parseDecimal(text).value_or(0); }

// The placeholders "none" and "unknown" become the empty string, so Summary and observationToJSON
// treat them like a missing key.
std::string unlessPlaceholder(std::string_view value) {
  if (value == "none" || value == "unknown") return {};
  return std::string(value);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits on runs of the isSpace characters, so leading, trailing or repeated whitespace yields no
// empty words, e.g. "  a=1\tb=2 " gives {"a=1", "b=2"}. The views point into s, which must outlive
// the result.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // After trailing whitespace, start equals i, and nothing is pushed.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<BitstreamObservation> parseBitstreamReportLine(std::string_view line) {
  // Trimming first lets surrounding whitespace pass. The prefix includes its space, so a bare
  // "BITSTREAM" or "BITSTREAMX" is not a report.
  line = trimSpace(line);
  constexpr std::string_view prefix = "BITSTREAM ";
  if (!line.starts_with(prefix)) return std::nullopt;
  BitstreamObservation o;
  for (std::string_view word : fields(line.substr(prefix.size()))) {
    auto eq = word.find('=');
    // Words without '=' are skipped. The value starts after the first '=', so "path=a=b" gives the
    // path "a=b". Unknown keys are ignored, and a repeated key keeps its last value.
    if (eq == std::string_view::npos) continue;
    std::string_view key = word.substr(0, eq);
    std::string_view value = word.substr(eq + 1);
    if (key == "artifact") {
      o.Artifact = value;
    } else if (key == "device_type") {
      o.DeviceType = value;
    } else if (key == "fpga_type") {
      o.FpgaType = value;
    } else if (key == "cycle_count") {
      o.CycleCount = decimalOrZero(value);
    } else if (key == "data_bits") {
      o.DataBits = decimalOrZero(value);
    } else if (key == "git") {
      o.Git = unlessPlaceholder(value);
    } else if (key == "built_at") {
      o.BuiltAt = unlessPlaceholder(value);
    } else if (key == "sha256") {
      o.SHA256 = unlessPlaceholder(value);
    } else if (key == "manifest") {
      // Only the exact value "found" sets Manifest. Any other value, or no manifest key at all,
      // leaves it false.
      o.Manifest = value == "found";
    } else if (key == "path") {
      o.Path = value;
    }
  }
  // A line with the prefix but no artifact key, or an empty artifact value, counts as no report.
  if (o.Artifact.empty()) return std::nullopt;
  return o;
}

// Builds the parts in a fixed order and joins them with ", ". For example, Artifact "x",
// DeviceType "d", FpgaType "sum", CycleCount 4, DataBits 0 and Manifest true give "x, d/sum/4回".
// If only one of the two types is set, the profile still appears, as "d/" or "/f".
std::string Summary(const BitstreamObservation* o) {
  if (!o) return "不明";
  std::vector<std::string> items{o->Artifact};
  if (!o->DeviceType.empty() || !o->FpgaType.empty()) {
    std::string profile = o->DeviceType + "/" + o->FpgaType;
    if (o->FpgaType == "sum" && o->CycleCount > 0) profile += fmt::format("/{}回", o->CycleCount);
    items.push_back(std::move(profile));
  }
  if (o->DataBits > 0) items.push_back(fmt::format("data_bits={}", o->DataBits));
  if (!o->Git.empty()) items.push_back("git=" + o->Git);
  if (!o->BuiltAt.empty()) items.push_back("built_at=" + o->BuiltAt);
  if (!o->Manifest) items.push_back("manifest 未配置");
  return fmt::format("{}", fmt::join(items, ", "));
}

nlohmann::ordered_json observationToJSON(const BitstreamObservation& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  auto number = [&](const char* key, std::int64_t value) {
    if (value != 0) j[key] = value;
  };
  // ordered_json keeps insertion order, so the output keys follow the order of these calls.
  j["artifact"] = o.Artifact;
  text("device_type", o.DeviceType);
  text("fpga_type", o.FpgaType);
  number("cycle_count", o.CycleCount);
  number("data_bits", o.DataBits);
  text("git", o.Git);
  text("built_at", o.BuiltAt);
  text("sha256", o.SHA256);
  j["manifest"] = o.Manifest;
  text("path", o.Path);
  return j;
}

Result<BitstreamObservation> observationFromJSON(const nlohmann::json& value) {
  // Only a JSON object is accepted. The error names the received type, e.g. "array".
  if (!value.is_object()) {
    return fail(fmt::format("cannot use {} value as a bitstream report", value.type_name()));
  }
  BitstreamObservation o;
  for (auto status : {
           // Every read in the braced list runs, in order, before the loop starts. The loop then
           // returns the first failing status in key order.
           readString(value, "artifact", o.Artifact),
           readString(value, "device_type", o.DeviceType),
           readString(value, "fpga_type", o.FpgaType),
           readInt(value, "cycle_count", o.CycleCount),
           readInt(value, "data_bits", o.DataBits),
           readString(value, "git", o.Git),
           readString(value, "built_at", o.BuiltAt),
           readString(value, "sha256", o.SHA256),
           readBool(value, "manifest", o.Manifest),
           readString(value, "path", o.Path),
       }) {
    if (!status) return fail(status.error());
  }
  return o;
}

}  // namespace qv::bitstream
