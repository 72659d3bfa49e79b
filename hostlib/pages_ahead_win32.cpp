// Windows writes through its own cache manager: nothing is made ahead there.
#include "pages_ahead.h"

namespace krl {

PagesAhead::PagesAhead(int fd, int64_t bytes, unsigned) : fd_(fd), bytes_(bytes) {}
PagesAhead::~PagesAhead() = default;
Status PagesAhead::Finish() { return {}; }
void PagesAhead::Help() {}
void PagesAhead::Stop() {}
unsigned PagesAheadHelpers(unsigned) { return 0; }

} // namespace krl
