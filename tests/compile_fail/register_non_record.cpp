// Must not compile: Register takes records only. The build of this file is
// expected to fail with the message of the type that is not a record.
#include <string>

#include "elevator/callable.h"

namespace {

#if defined(TOLVANE_NON_RECORD_ARGUMENT)
util::Result<elevator::Empty> takesText(std::string*) { return elevator::Empty{}; }
#else
struct Undescribed {
  int value = 0;
};
util::Result<Undescribed> givesUndescribed(elevator::Empty*) { return Undescribed{}; }
#endif

}  // namespace

int main() {
#if defined(TOLVANE_NON_RECORD_ARGUMENT)
  (void)elevator::Register("tolvane-runas/tests.takesText", takesText);
#else
  (void)elevator::Register("tolvane-runas/tests.givesUndescribed", givesUndescribed);
#endif
}
