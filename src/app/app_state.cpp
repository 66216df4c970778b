/*
 * Copies the settings under their mutex, so a caller can read them without holding it.
 */
#include "app/app_state.hpp"

namespace sx {

Settings settings_snapshot(AppState& st) {
  std::lock_guard lk(st.settings_mu);
  return st.settings;
}

}  // namespace sx
