/*
 * Creates the shared table on first use; initialisation is thread-safe, but access to its records
 * needs the mutex.
 */
#include "fit/tps_table.hpp"

namespace sx {

TpsTable& tps_table() {
  static TpsTable t;
  return t;
}

}  // namespace sx
