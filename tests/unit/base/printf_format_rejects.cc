// Calls the compile-time format check must refuse: each REJECT_ case is compiled on its own by a
// test that expects the compiler to fail naming the fault. Built as it is, the file compiles.
#include <string>
#include <vector>

#include "base/errorf.h"
#include "base/log.h"
#include "base/printf_format.h"

namespace wdl {

std::string accepted(const std::string& s, int n, const Error& e, std::vector<int> list) {
  logf("%s=%d", s, n);
  return printf_format::sprintf("%-8s|%5d|%v|%q|%x|%d|%*d|%[2]d %[1]s|%%", s, n, e, e, s, list, 3,
                                n) +
         Errorf("%.2f %t", 1.5, true).message();
}

#if defined(REJECT_TooFewArguments)
std::string rejected() { return printf_format::sprintf("%s and %s", "one"); }
#elif defined(REJECT_TooManyArguments)
std::string rejected() { return printf_format::sprintf("%s", "one", "two"); }
#elif defined(REJECT_VerbDoesNotFitItsArgument)
std::string rejected() { return printf_format::sprintf("%d", std::string("text")); }
#elif defined(REJECT_UnknownVerb)
std::string rejected() { return printf_format::sprintf("%z", 1); }
#elif defined(REJECT_BadArgumentIndex)
std::string rejected() { return printf_format::sprintf("%[3]d", 1, 2); }
#elif defined(REJECT_EndsWithoutAVerb)
std::string rejected() { return printf_format::sprintf("100%", 1); }
#elif defined(REJECT_WidthArgumentIsNotAnInteger)
std::string rejected() { return printf_format::sprintf("%*d", "wide", 1); }
#elif defined(REJECT_LoggedFormat)
void rejected() { logf("pid %d", "not a number"); }
#elif defined(REJECT_NonConstantFormat)
std::string rejected(const std::string& format) { return printf_format::sprintf(format, 1); }
#endif

}  // namespace wdl
