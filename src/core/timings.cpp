/*
 * One process-wide Timings, created on first use and changed in place through the returned
 * reference.
 */
#include "core/timings.h"

namespace qv {

Timings& timings() {
  static Timings values;
  return values;
}

}  // namespace qv
