// Rollback guard of a multi-step set-up: each completed step registers its undo; unless release() is
// called, the guard runs the undos in reverse order of registration when it goes out of scope.
//
//   spZuv::AutoClean clean;
//   clean.reg(mgr, destroyResMgr_);        // calls the variable's value at undo time
//   clean.add([&] { dec_->wDecStop(); });  // any callable without arguments
//   ...
//   clean.release();                       // success: nothing is undone
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace spZuv {

class AutoClean {
 public:
  AutoClean() = default;
  AutoClean(const AutoClean&) = delete;
  AutoClean& operator=(const AutoClean&) = delete;
  ~AutoClean() { run(); }

  // Undo: call the function-pointer variable `fn` with `object`. The variable is read when the undo runs,
  // so a table entry reassigned in between is honoured; a null entry is skipped.
  template <typename T, typename R, typename... A>
  void reg(T* object, R (*const& fn)(A...)) {
    undos_.emplace_back([object, &fn] {
      if (fn != nullptr) fn(object);
    });
  }
  // Undo: a callable without arguments (a module's uninitialise, a bound member call).
  template <typename F>
  void add(F&& f) {
    undos_.emplace_back(std::forward<F>(f));
  }
  // Disarms every registered undo; a second call does nothing.
  void release() { undos_.clear(); }
  // Runs the armed undos now, last first; each runs exactly once, its result ignored.
  void run() {
    while (!undos_.empty()) {
      auto undo = std::move(undos_.back());
      undos_.pop_back();
      if (undo) undo();
    }
  }

 private:
  std::vector<std::function<void()>> undos_;
};

}  // namespace spZuv
