/*
 * Shows the module's message and dialog boxes by GIMP's own means, through callbacks handed to
 * krlwin that share one state for the process. A message box goes to gimp_message or, while a
 * KeptModuleMessage lives, into the state. For a dialog, ShowDialog builds the GTK window,
 * NextInput runs it and turns the response into one input, and CloseDialog destroys it. Outside an
 * interactive run the dialog's text becomes a message and NextInput answers with Enter.
 */
#include "boxes.h"

#include <box_text.h>
#include <krlwin.h>

#include <string>

#include "gimp_ui_api.h"
#include "i18n.h"
#include "plugin.h"

namespace krlgimp {

namespace {

constexpr int kStaticClass = 0x82;
constexpr int kButtonClass = 0x80;
constexpr DWORD kCentred = 0x1; // SS_CENTER

using krlwin::Lines; // the box's text with its CR line breaks as LF

struct State {
    bool interactive = false;
    bool keepMessage = false;
    std::string kept;
    GtkWidget* dialog = nullptr;
    // Set by the first NextInput after ShowDialog, so that a further call returns 0 instead of
    // running the dialog again.
    bool answered = false;
};

State& Of(void* context) { return *static_cast<State*>(context); }

State& TheState() {
    static State state;
    return state;
}

// Caption "A" with text "B" gives "A: B". The result is IDOK whatever buttons the box has, and a
// later box overwrites the kept text.
int ShowMessageBox(void* context, const KrlwinBox* box) {
    const std::string caption = box->caption != nullptr ? box->caption : "";
    const std::string text = Lines(box->text);
    const std::string whole = caption.empty() ? text : caption + ": " + text;
    State& s = Of(context);
    if (s.keepMessage) {
        s.kept = whole;
    } else {
        const std::lock_guard<std::mutex> pipe(GimpPipe());
        gimp_message(whole.c_str());
    }
    return IDOK;
}

std::string DialogText(const KrlwinBox* box) {
    std::string text;
    for (int i = 0; i < box->controlCount; ++i)
        if (box->controls[i].classAtom == kStaticClass && box->controls[i].text[0] != '\0') {
            if (!text.empty())
                text += '\n';
            text += Lines(box->controls[i].text);
        }
    return text;
}

void ShowDialog(void* context, const KrlwinBox* box) {
    State& s = Of(context);
    s.answered = false;
    if (!s.interactive) {
        const std::lock_guard<std::mutex> pipe(GimpPipe());
        gimp_message(DialogText(box).c_str());
        return;
    }
    const char* title = box->caption != nullptr && box->caption[0] != '\0' ? box->caption : _("About Kinorelle");
    s.dialog = gimp_dialog_new(title, "file-krl-about", nullptr, GtkDialogFlags(0), nullptr, nullptr, nullptr);
    GtkWidget* area = gtk_vbox_new(FALSE, 6);
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(s.dialog))), area, TRUE, TRUE, 0);
    bool buttons = false;
    for (int i = 0; i < box->controlCount; ++i) {
        const KrlwinControl& c = box->controls[i];
        if (c.classAtom == kButtonClass) {
            // An id of -1 is also GTK_RESPONSE_NONE, which NextInput would take for Escape, so
            // such a button answers as OK.
            gtk_dialog_add_button(GTK_DIALOG(s.dialog), Lines(c.text).c_str(), c.id == -1 ? IDOK : c.id);
            buttons = true;
        } else if (c.classAtom == kStaticClass) {
            GtkWidget* label = gtk_label_new(Lines(c.text).c_str());
            // Only the two low style bits count: 1 centres, while 0, 2 and 3 align left.
            gtk_misc_set_alignment(GTK_MISC(label), (c.style & 0x3) == kCentred ? 0.5f : 0.0f, 0.5f);
            gtk_label_set_justify(GTK_LABEL(label), (c.style & 0x3) == kCentred ? GTK_JUSTIFY_CENTER : GTK_JUSTIFY_LEFT);
            gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
        }
    }
    if (!buttons)
        gtk_dialog_add_button(GTK_DIALOG(s.dialog), _("_OK"), IDOK);
    gtk_widget_show_all(s.dialog);
}

// The dialog's modal loop asks for input: the GTK dialog runs until it is answered, and its
// answer goes back as the button pressed (OK as Enter, closing the window as Escape).
int NextInput(void* context, const KrlwinBox*, KrlwinInput* input) {
    State& s = Of(context);
    if (s.answered)
        return 0;
    s.answered = true;
    *input = KrlwinInput{};
    if (s.dialog == nullptr) {
        input->kind = krlwinKeyEnter;
        return 1;
    }
    // GTK's own responses are negative (closing the window gives -4), so they fall through to
    // Escape. A positive id other than IDOK goes back as that button's command.
    const gint response = gtk_dialog_run(GTK_DIALOG(s.dialog));
    if (response == IDOK) {
        input->kind = krlwinKeyEnter;
    } else if (response > 0) {
        input->kind = krlwinCommand;
        input->id = static_cast<UINT>(response);
    } else {
        input->kind = krlwinKeyEscape;
    }
    return 1;
}

void CloseDialog(void* context, const KrlwinBox*, int, INT_PTR) {
    State& s = Of(context);
    if (s.dialog != nullptr)
        gtk_widget_destroy(s.dialog);
    s.dialog = nullptr;
}

} // namespace

// Clearing drops an earlier box's text. keepMessage is a flag, not a count, so the end of one
// holder ends the keeping for all.
KeptModuleMessage::KeptModuleMessage() {
    TheState().keepMessage = true;
    TheState().kept.clear();
}

KeptModuleMessage::~KeptModuleMessage() { TheState().keepMessage = false; }

const std::string& KeptModuleMessage::text() const { return TheState().kept; }

void InstallGimpPresenter(bool interactive) {
    State& state = TheState();
    state.interactive = interactive;
    KrlwinPresenter p{};
    p.context = &state;
    p.ShowMessageBox = &ShowMessageBox;
    p.ShowDialog = &ShowDialog;
    p.NextInput = &NextInput;
    p.CloseDialog = &CloseDialog;
    p.Beep = nullptr;
    krlwin_SetPresenter(&p);
}

} // namespace krlgimp
