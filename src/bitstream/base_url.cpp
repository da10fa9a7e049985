#include "bitstream/base_url.h"

#include "core/app_config.h"
#include "core/build_info.h"
#include "core/dotenv.h"

namespace qv::bitstream {

std::string getBitstreamBaseURL() {
  std::string url = appSettings().bitstreamBaseURL;
  if (url.empty()) url = envValue("BITSTREAM_BASE_URL");
  if (url.empty()) url = std::string(kDefaultBitstreamURL);
  if (url.empty()) url = std::string(kBuiltinBitstreamURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace qv::bitstream
