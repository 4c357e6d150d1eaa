// run_beside: two pieces of one call's work on the machine's two cores. The
// second thread lives only inside the call: it is joined before run_beside
// returns, also when the calling thread's part throws.
#pragma once

#include <exception>
#include <optional>
#include <system_error>
#include <thread>

namespace zr {

// Runs `side` on a second thread while `main` runs on this one, or both here
// in turn (`main` first) when `parallel` is false or no thread can be
// started. An exception of `side` is rethrown here after the join.
template <typename Side, typename Main>
void run_beside(bool parallel, Side&& side, Main&& main) {
  std::exception_ptr side_failed;
  std::optional<std::thread> helper;
  if (parallel) {
    try {
      helper.emplace([&side, &side_failed] {
        try {
          side();
        } catch (...) {
          side_failed = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: `side` runs below on this one.
    }
  }
  struct Join {
    std::optional<std::thread>& t;
    ~Join() {
      if (t) t->join();
    }
  } join{helper};
  main();
  if (helper) {
    helper->join();
    helper.reset();
  } else {
    side();
  }
  if (side_failed) std::rethrow_exception(side_failed);
}

}  // namespace zr
