// Windows: the output is written as it always was, through its own cache manager.
#include "mapped_output.h"

namespace krl {

std::unique_ptr<MappedOutput> MappedOutput::Open(int, int64_t, unsigned) { return nullptr; }
MappedOutput::~MappedOutput() = default;
Status MappedOutput::Make(int64_t, int64_t) { return Status::Failed("not mapped"); }
void MappedOutput::Done(int64_t) {}
void MappedOutput::Finish() {}
void MappedOutput::Help() {}
void MappedOutput::Release() {}
Status MappedOutput::MakePiece(size_t) { return Status::Failed("not mapped"); }
void MappedOutput::Stop() {}

} // namespace krl
