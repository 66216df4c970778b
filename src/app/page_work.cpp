#include "app/page_work.hpp"

#include "apis/apis.hpp"
#include "app/dispatcher.hpp"
#include "media/media_job.hpp"
#include "util/runtime.hpp"

namespace sx {

void end_page_work(Runtime& rt) {
  abort_api_streams();
  // Taken now: the page loaded again meanwhile starts calls of its own,
  // which go on.
  auto calls = page_call_stops();
  // A stopped video job only stops waiting for the engine, which would go
  // on making a video nobody sees: the engine is told first, while the job
  // is still known (the engine answers within a bound), and then the calls
  // stop.
  (void)rt.blocking([calls = std::move(calls)] {
    cancel_video_job();
    for (auto& stop : calls) stop->request_stop();
    return true;
  });
}

}  // namespace sx
