/*
 * Writes a waveform as a CSV file with a header line and one "time,voltage" line per sample, each
 * number written by writeFixed6. Lines go into a 1 MiB buffer, which is written to a PendingFile
 * whenever it passes a limit. The file replaces the target only after every line is out. An early
 * return leaves the target untouched, because the PendingFile removes its temporary file.
 */
#include "data/waveform_csv.h"

#include <algorithm>
#include <memory>

#include "data/float_text.h"
#include "data/pending_file.h"

namespace qv::data {

Status writeWaveformCSV(const std::string& path, std::span<const float> times,
                        std::span<const float> voltages) {
  if (times.size() != voltages.size()) {
    return fail("write " + path + ": times and voltages differ in length");
  }
  auto file = PendingFile::create(path, 0666);
  if (!file) return fail(file.error());

  constexpr std::size_t kBufferSize = 1 << 20;
  constexpr std::size_t kLineRoom = 2 * kMaxNumberChars + 2;
  auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  char* const begin = buffer.get();
  // The limit leaves kLineRoom, enough for one full line, so a line started below it never
  // overruns the buffer.
  char* const limit = begin + kBufferSize - kLineRoom;
  char* p = begin;
  constexpr std::string_view kHeader = "Time(us),Voltage(V)\n";
  p = std::copy(kHeader.begin(), kHeader.end(), p);
  for (std::size_t i = 0; i < times.size(); ++i) {
    p = writeFixed6(p, times[i]);
    *p++ = ',';
    p = writeFixed6(p, voltages[i]);
    *p++ = '\n';
    if (p >= limit) {
      if (auto written = file->write(std::string_view(begin, static_cast<std::size_t>(p - begin)));
          !written) {
        return written;
      }
      p = begin;
    }
  }
  // This flushes the remainder, which for an empty waveform is only the header.
  if (auto written = file->write(std::string_view(begin, static_cast<std::size_t>(p - begin)));
      !written) {
    return written;
  }
  return file->commit();
}

}  // namespace qv::data
