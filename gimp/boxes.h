// The module's two boxes in GIMP. Its message (the refusal of an image that no longer matches
// the file it was opened from) goes to gimp_message, which shows it in GIMP's message dialog or
// console, or on standard error in batch mode. Its About box becomes a GTK dialog built from the
// box's own texts when GIMP runs the plug-in interactively, and a message otherwise.
#pragma once

namespace krlgimp {

// Installs the presenter for this process; interactive says whether a GTK dialog may be shown.
void InstallGimpPresenter(bool interactive);

} // namespace krlgimp
