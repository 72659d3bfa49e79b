// The module's two boxes in GIMP. Its message (the refusal of an image that no longer matches
// the file it was opened from) goes to gimp_message, which shows it in GIMP's message dialog or
// console, or on standard error in batch mode, unless an export keeps it for its own error. Its About box becomes a GTK dialog built from the
// box's own texts when GIMP runs the plug-in interactively, and a message otherwise.
#pragma once

#include <string>

namespace krlgimp {

// Installs the presenter for this process; interactive says whether a GTK dialog may be shown.
void InstallGimpPresenter(bool interactive);

// While held, the module's message box is kept instead of shown: an export that fails puts the
// module's text into its one error message, so the person reads it once.
class KeptModuleMessage {
public:
    KeptModuleMessage();
    ~KeptModuleMessage();
    KeptModuleMessage(const KeptModuleMessage&) = delete;
    KeptModuleMessage& operator=(const KeptModuleMessage&) = delete;
    // The box's caption and text, empty when the module showed none.
    const std::string& text() const;
};

} // namespace krlgimp
