// Runs fits of the engine on a problem written by bench_fit.py --dump, so that
// a profiler (perf record, valgrind --tool=callgrind) sees the engine alone:
// no interpreter, no binding conversion. See benchmarks/README.md for how it
// is built and how its output is read.
//
//   profile_fit FILE [gaussian|bernoulli] [repeats] [RESULT_FILE]
//
// FILE holds two int64 (N, F), the N x F basis in column-major float64 and the
// N targets, all little-endian. The fit uses the binding's defaults with
// use_bias set, like the benchmark. RESULT_FILE, if given, receives the last
// fit's results as text with 17 significant digits, so that two builds of the
// engine can be compared with diff.
//
// Built with -DPROFILE_FIT_SPLIT and the linker's --wrap for the symbols
// listed in README.md, the program also times every operation the driver
// calls and the additions' basis^T * column products, without touching the
// engine's sources: each call between two object files of the static engine
// library goes through a wrapper below that reads a steady clock around the
// real function. Calls inside one object file (AddBasisFunction from
// PerformAction, for instance) are not wrapped, which is why the products are
// caught at dgemv_.
#include "lumo_vex/lumo_vex.hpp"

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using lumo_vex::Action;
using lumo_vex::LumoVex;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void ReadProblem(const char* path, arma::mat& basis, arma::vec& targets) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  std::int64_t shape[2] = {0, 0};
  in.read(reinterpret_cast<char*>(shape), sizeof(shape));
  basis.set_size(static_cast<arma::uword>(shape[0]),
                 static_cast<arma::uword>(shape[1]));
  targets.set_size(static_cast<arma::uword>(shape[0]));
  in.read(reinterpret_cast<char*>(basis.memptr()),
          static_cast<std::streamsize>(basis.n_elem * sizeof(double)));
  in.read(reinterpret_cast<char*>(targets.memptr()),
          static_cast<std::streamsize>(targets.n_elem * sizeof(double)));
  if (!in) throw std::runtime_error(std::string("short file ") + path);
}

#ifdef PROFILE_FIT_SPLIT
// Process CPU time next to wall time: on a loaded machine the wall split
// takes in whatever the scheduler did, the CPU split does not (with one BLAS
// thread it is exactly the engine's work).
double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) +
         1e-9 * static_cast<double>(now.tv_nsec);
}

struct Stamp {
  Clock::time_point wall = Clock::now();
  double cpu = CpuSeconds();
};

// One accumulator per thing measured; wrappers may nest (dgemv_ inside
// PerformAction), so the report subtracts inner from outer where it says so.
struct Slot {
  double seconds = 0.0;
  double cpu = 0.0;
  long calls = 0;
};

struct Split {
  Stamp inference_start;
  Slot setup;                // Inference entry to the return of Initialize
  bool initialized = false;  // Initialize has returned in this fit
  Slot full_statistics;      // full passes after Initialize
  Slot full_in_update;       // the part of it called by UpdateAfterAction
  bool updating = false;
  Slot add_gemv;     // basis^T * candidate_column inside an addition
  Slot other_gemv;   // every other dgemv_ after Initialize
  Slot evaluate[3];  // reestimates, deletions, additions
  Slot alignment;
  Slot perform[4];  // indexed by Action: 1 re-estimate, 2 add, 3 delete
  Slot update_after;
  Slot maybe_beta;  // includes its RecomputeStatistics calls
  int columns = 0;  // K, the working basis' columns
  Action performing = Action::NoAction;
  // Bernoulli: inside a full statistics pass every phi * x with N rows is
  // one objective evaluation of the mode search, plus one phi * mu at the
  // mode per pass; no other no-transpose dgemv_ there has N rows.
  int rows = 0;
  bool in_full_statistics = false;
  long full_passes = 0;   // every pass, Initialize's included
  long selected_sum = 0;  // M summed over those passes
  long phi_products = 0;
};
Split split;

class Timed {
 public:
  explicit Timed(Slot& slot) : slot_(slot) {}
  ~Timed() {
    const Stamp end;
    slot_.seconds += Seconds(start_.wall, end.wall);
    slot_.cpu += end.cpu - start_.cpu;
    ++slot_.calls;
  }

 private:
  Slot& slot_;
  Stamp start_;
};
#endif

void WriteResult(const char* path, const LumoVex& engine) {
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr)
    throw std::runtime_error(std::string("cannot write ") + path);
  std::fprintf(out, "n_iter %d\nstatus %d\nbeta %.17g\n", engine.n_iter,
               engine.status, engine.beta);
  for (arma::uword i = 0; i < engine.relevant_idx.n_elem; ++i)
    std::fprintf(out, "relevant %llu mean %.17g alpha %.17g\n",
                 static_cast<unsigned long long>(engine.relevant_idx[i]),
                 engine.mean[i], engine.alpha[i]);
  for (const double value : engine.covariance)
    std::fprintf(out, "covariance %.17g\n", value);
  for (const double value : engine.log_marginal_likelihood_trace)
    std::fprintf(out, "trace %.17g\n", value);
  std::fclose(out);
}

}  // namespace

#ifdef PROFILE_FIT_SPLIT
// The real functions and their wrappers. A member function takes `this` as
// its first argument on x86-64, exactly like these free functions, so the
// pointers pass through unchanged; a run's steps are members of
// lumo_vex::Run, whose layout the wrappers never need.
#define LV "_ZN8lumo_vex7LumoVex"
#define RUN "_ZN8lumo_vex3Run"
using arma::mat;
using arma::uword;
using arma::vec;
using Actions = arma::Col<arma::sword>;
using FullStatistics = LumoVex::FullStatisticsResult;
using ModelState = LumoVex::ModelState;

extern "C" void __real_dgemv_(const char*, const int*, const int*,
                              const double*, const double*, const int*,
                              const double*, const int*, const double*, double*,
                              const int*, std::size_t);
extern "C" void __wrap_dgemv_(const char* trans, const int* m, const int* n,
                              const double* alpha, const double* a,
                              const int* lda, const double* x, const int* incx,
                              const double* beta, double* y, const int* incy,
                              std::size_t trans_length) {
  if (split.in_full_statistics && (*trans == 'N' || *trans == 'n') &&
      *m == split.rows)
    ++split.phi_products;
  if (!split.initialized) {
    __real_dgemv_(trans, m, n, alpha, a, lda, x, incx, beta, y, incy,
                  trans_length);
    return;
  }
  // basis^T * column reads all K working columns; an addition's other
  // products read the M selected ones (phi) or the K x M matrices.
  const bool candidate_product = split.performing == Action::Add &&
                                 (*trans == 'T' || *trans == 't') &&
                                 *m == split.rows && *n == split.columns;
  Timed timed(candidate_product ? split.add_gemv : split.other_gemv);
  __real_dgemv_(trans, m, n, alpha, a, lda, x, incx, beta, y, incy,
                trans_length);
}

// clang-format off
#define INITIALIZE_NAME RUN "10InitializeEv"
void RealInitialize(void*) __asm__("__real_" INITIALIZE_NAME);
void WrapInitialize(void*) __asm__("__wrap_" INITIALIZE_NAME);
void WrapInitialize(void* self) {
  RealInitialize(self);
  const Stamp end;
  split.setup.seconds = Seconds(split.inference_start.wall, end.wall);
  split.setup.cpu = end.cpu - split.inference_start.cpu;
  split.setup.calls = 1;
  split.initialized = true;
}

// Bernoulli: every pass after Initialize is UpdateAfterAction's.
#define BERNOULLI_ARGS                                                        \
  const mat&, const mat&, const vec&, const arma::uvec&, const vec&,         \
      const vec&, FullStatistics&
#define BERNOULLI_NAME \
  "_ZN8lumo_vex26ComputeBernoulliStatisticsERKN4arma3MatIdEES4_RKNS0_3ColIdEERKNS5_IyEES8_S8_RNS_7LumoVex20FullStatisticsResultE"
void RealBernoulli(BERNOULLI_ARGS) __asm__("__real_" BERNOULLI_NAME);
void WrapBernoulli(BERNOULLI_ARGS) __asm__("__wrap_" BERNOULLI_NAME);
void WrapBernoulli(const mat& basis, const mat& phi, const vec& targets,
                   const arma::uvec& used, const vec& mu_init,
                   const vec& alpha, FullStatistics& result) {
  ++split.full_passes;
  split.selected_sum += static_cast<long>(phi.n_cols);
  split.in_full_statistics = true;
  Slot pass;
  {
    Timed timed(pass);
    RealBernoulli(basis, phi, targets, used, mu_init, alpha, result);
  }
  split.in_full_statistics = false;
  if (!split.initialized) return;
  for (Slot* slot : {&split.full_statistics, &split.full_in_update}) {
    if (slot == &split.full_in_update && !split.updating) continue;
    slot->seconds += pass.seconds;
    slot->cpu += pass.cpu;
    slot->calls += pass.calls;
  }
}

#define EVALUATE_WRAPPER(NAME, MANGLED, INDEX)                              \
  void Real##NAME(LumoVex*, ModelState&, vec&, Actions&)                    \
      __asm__("__real_" LV MANGLED);                                        \
  void Wrap##NAME(LumoVex*, ModelState&, vec&, Actions&)                    \
      __asm__("__wrap_" LV MANGLED);                                        \
  void Wrap##NAME(LumoVex* self, ModelState& state, vec& deltas,            \
                  Actions& actions) {                                       \
    Timed timed(split.evaluate[INDEX]);                                     \
    Real##NAME(self, state, deltas, actions);                               \
  }
EVALUATE_WRAPPER(Reestimates,
                 "19EvaluateReestimatesERNS0_10ModelStateERN4arma3ColIdEERNS4_IxEE", 0)
EVALUATE_WRAPPER(Deletions,
                 "17EvaluateDeletionsERNS0_10ModelStateERN4arma3ColIdEERNS4_IxEE", 1)
EVALUATE_WRAPPER(Additions,
                 "17EvaluateAdditionsERNS0_10ModelStateERN4arma3ColIdEERNS4_IxEE", 2)

#define ALIGNMENT_NAME RUN "22ProcessAlignmentChecksERNS_6ActionEyRKN4arma3ColIdEE"
void RealAlignment(void*, Action&, uword, const vec&)
    __asm__("__real_" ALIGNMENT_NAME);
void WrapAlignment(void*, Action&, uword, const vec&)
    __asm__("__wrap_" ALIGNMENT_NAME);
void WrapAlignment(void* self, Action& action, uword candidate,
                   const vec& column) {
  Timed timed(split.alignment);
  RealAlignment(self, action, candidate, column);
}

#define PERFORM_NAME RUN "13PerformActionENS_6ActionEyydRKN4arma3ColIdEE"
void RealPerform(void*, Action, uword, uword, double, const vec&)
    __asm__("__real_" PERFORM_NAME);
void WrapPerform(void*, Action, uword, uword, double, const vec&)
    __asm__("__wrap_" PERFORM_NAME);
void WrapPerform(void* self, Action action, uword position, uword candidate,
                 double new_alpha, const vec& column) {
  const auto code = static_cast<int>(action);
  Slot unused;
  Timed timed(code >= 1 && code <= 3 ? split.perform[code] : unused);
  split.performing = action;
  RealPerform(self, action, position, candidate, new_alpha, column);
  split.performing = Action::NoAction;
}

#define UPDATE_NAME RUN "17UpdateAfterActionENS_6ActionERd"
void RealUpdate(void*, Action, double&) __asm__("__real_" UPDATE_NAME);
void WrapUpdate(void*, Action, double&) __asm__("__wrap_" UPDATE_NAME);
void WrapUpdate(void* self, Action action, double& delta_ml) {
  Timed timed(split.update_after);
  split.updating = true;
  RealUpdate(self, action, delta_ml);
  split.updating = false;
}

// The Gaussian recomputations after Initialize (noise re-estimates, drift,
// unconfirmed gains) evaluate the selection inside full_statistics.cpp, out
// of the wrappers' sight: they are timed here as the full statistics passes
// they are.
#define RECOMPUTE_NAME RUN "19RecomputeStatisticsEv"
void RealRecompute(void*) __asm__("__real_" RECOMPUTE_NAME);
void WrapRecompute(void*) __asm__("__wrap_" RECOMPUTE_NAME);
void WrapRecompute(void* self) {
  Timed timed(split.full_statistics);
  RealRecompute(self);
}

#define BETA_NAME RUN "15MaybeUpdateBetaEiRNS_6ActionE"
void RealBeta(void*, int, Action&) __asm__("__real_" BETA_NAME);
void WrapBeta(void*, int, Action&) __asm__("__wrap_" BETA_NAME);
void WrapBeta(void* self, int iteration, Action& action) {
  Timed timed(split.maybe_beta);
  RealBeta(self, iteration, action);
}
// clang-format on

namespace {

// Wall and CPU figures side by side; "minus" lines subtract the wrapped
// calls nested inside an operation.
struct Figure {
  double seconds = 0.0;
  double cpu = 0.0;
  long calls = 0;
};

Figure Of(const Slot& slot) { return {slot.seconds, slot.cpu, slot.calls}; }
Figure Minus(Figure a, const Figure& b) {
  a.seconds -= b.seconds;
  a.cpu -= b.cpu;
  return a;
}

void PrintSplit(const Figure& total) {
  const auto line = [&total](const char* what, const Figure& f) {
    std::printf("  %-52s %8.3f s %5.1f %%  %8.3f s %5.1f %%  %6ld\n", what,
                f.seconds, 100.0 * f.seconds / total.seconds, f.cpu,
                100.0 * f.cpu / total.cpu, f.calls);
  };
  const Split& s = split;
  Figure evaluate;
  for (const Slot& slot : s.evaluate) {
    evaluate.seconds += slot.seconds;
    evaluate.cpu += slot.cpu;
    evaluate.calls = slot.calls;
  }
  Figure rest = Minus(Minus(Minus(total, Of(s.setup)), Of(s.add_gemv)),
                      Of(s.full_statistics));
  rest.calls = 0;
  std::printf("  %-52s %8s   %5s    %8s   %5s    %6s\n", "split of the fit",
              "wall", "", "cpu", "", "calls");
  line("whole Inference call", total);
  line("set-up (copy, scales, basis^T targets, Initialize)", Of(s.setup));
  line("additions' basis^T * column (dgemv_)", Of(s.add_gemv));
  line("full statistics passes after Initialize", Of(s.full_statistics));
  line("everything else", rest);
  std::printf("  everything else, by operation:\n");
  const Figure add = Minus(Of(s.perform[2]), Of(s.add_gemv));
  const Figure update = Minus(Of(s.update_after), Of(s.full_in_update));
  const Figure beta = Minus(Of(s.maybe_beta),
                            Minus(Of(s.full_statistics), Of(s.full_in_update)));
  line("  AddBasisFunction without its basis^T * column", add);
  line("  DeleteBasisFunction", Of(s.perform[3]));
  line("  ReestimateBasis", Of(s.perform[1]));
  line("  UpdateAfterAction without full passes", update);
  line("  MaybeUpdateBeta without full passes", beta);
  line("  EvaluateReestimates/Deletions/Additions", evaluate);
  line("  ProcessAlignmentChecks", Of(s.alignment));
  Figure driver = rest;
  for (const Figure& f : {add, Of(s.perform[3]), Of(s.perform[1]), update, beta,
                          evaluate, Of(s.alignment)})
    driver = Minus(driver, f);
  driver.calls = 0;
  line("  driver's own loop and result mapping", driver);
  line("  (other dgemv_ calls, nested in the lines above)", Of(s.other_gemv));
  const long evaluations = s.phi_products - s.full_passes;
  if (evaluations > 0) {
    const double passes = static_cast<double>(s.full_passes);
    std::printf(
        "objective_evaluations=%ld mode_searches=%ld per_search=%.1f mean_m=%.2f\n",
        evaluations, s.full_passes, static_cast<double>(evaluations) / passes,
        static_cast<double>(s.selected_sum) / passes);
  }
}

}  // namespace
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: %s FILE [gaussian|bernoulli] [repeats] [RESULT_FILE|-] "
        "[iterations]\n",
        argv[0]);
    return 2;
  }
  const bool gaussian = argc < 3 || std::strcmp(argv[2], "bernoulli") != 0;
  const int repeats = argc < 4 ? 1 : std::stoi(argv[3]);
  const bool write_result = argc > 4 && std::strcmp(argv[4], "-") != 0;
  const int iterations = argc < 6 ? 1000 : std::stoi(argv[5]);

  arma::mat basis;
  arma::vec targets;
  ReadProblem(argv[1], basis, targets);

  for (int r = 0; r < repeats; ++r) {
    LumoVex engine(gaussian ? lumo_vex::Likelihood::Gaussian
                            : lumo_vex::Likelihood::Bernoulli,
                   iterations, true, false, false, true, false, std::nullopt);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
#ifdef PROFILE_FIT_SPLIT
    split = Split();
    split.rows = static_cast<int>(basis.n_rows);
    split.columns = static_cast<int>(basis.n_cols + 1);
    const Stamp start = split.inference_start;
    engine.Inference(basis, targets);
    const Stamp end;
    const double seconds = Seconds(start.wall, end.wall);
#else
    const Clock::time_point start = Clock::now();
    engine.Inference(basis, targets);
    const double seconds = Seconds(start, Clock::now());
#endif
    getrusage(RUSAGE_SELF, &after);
    const auto cpu = [](const timeval& t) {
      return t.tv_sec + 1e-6 * t.tv_usec;
    };
    std::printf(
        "N=%llu K=%llu seconds=%.4f n_iter=%d status=%d M=%llu "
        "user=%.2f sys=%.2f minor_faults=%ld\n",
        static_cast<unsigned long long>(basis.n_rows),
        static_cast<unsigned long long>(basis.n_cols + 1), seconds,
        engine.n_iter, engine.status,
        static_cast<unsigned long long>(engine.relevant_idx.n_elem),
        cpu(after.ru_utime) - cpu(before.ru_utime),
        cpu(after.ru_stime) - cpu(before.ru_stime),
        after.ru_minflt - before.ru_minflt);
#ifdef PROFILE_FIT_SPLIT
    PrintSplit({seconds, end.cpu - start.cpu, 1});
#endif
    if (write_result && r + 1 == repeats) WriteResult(argv[4], engine);
  }
  return 0;
}
