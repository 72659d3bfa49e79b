// The gdk-pixbuf loader of Kinorelle sequences: an animation of the frames in their order,
// read one at a time as the iterator reaches them (krl_frames), looping; a file of one frame is
// a still image. The trailer closes the file, so an incremental load spools what it is given
// into an unlinked temporary file and reads it once the data ends.
//
// Frame delays come from the trailer's frame rate; a file without one (rate 0) plays at
// kDefaultFramesPerSec, the rate a new sequence gets. Nothing is printed: every failure is a
// GError with the reason krlhost gives. All state lives in the load's context and in the
// animation objects; the only statics are the two GTypes, registered once by GLib.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <glib/gstdio.h>
#include <gmodule.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "document/frame_reader.h"

namespace {

using krldoc::FrameReader;

constexpr int32 kDefaultFramesPerSec = 25;
constexpr int64_t kMicrosecondsPerSecond = 1000000;
constexpr size_t kSpoolChunk = 1 << 16;

void SetError(GError** error, GdkPixbufError code, const std::string& text) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, text.c_str());
}

// A new pixbuf of frame index of reader, scaled to width x height when that differs; null with
// the error set when the frame cannot be had.
GdkPixbuf* NewFrame(const FrameReader& reader, int32 index, int width, int height, GError** error) {
    GdkPixbuf* frame = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, reader.Width(), reader.FrameHeight());
    if (frame == nullptr) {
        SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                 "not enough memory for a frame of " + std::to_string(reader.Width()) + " x " +
                     std::to_string(reader.FrameHeight()) + " pixels");
        return nullptr;
    }
    const auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(frame));
    guchar* pixels = gdk_pixbuf_get_pixels(frame);
    krldoc::Status status;
    if (stride == reader.RowBytes()) {
        status = reader.ReadFrame(index, std::span<uint8_t>(pixels, reader.FrameBytes()));
    } else {
        for (int32 y = 0; y < reader.FrameHeight() && status.ok(); ++y)
            status = reader.ReadRows(index, y, std::span<uint8_t>(pixels + y * stride, reader.RowBytes()));
    }
    if (!status.ok()) {
        g_object_unref(frame);
        SetError(error, GDK_PIXBUF_ERROR_FAILED, status.text());
        return nullptr;
    }
    if (width == reader.Width() && height == reader.FrameHeight())
        return frame;
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(frame, width, height, GDK_INTERP_BILINEAR);
    g_object_unref(frame);
    if (scaled == nullptr)
        SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "not enough memory for a scaled frame");
    return scaled;
}

} // namespace

// ---- The animation and its iterator ----

G_BEGIN_DECLS

struct KinorelleAnimation {
    GdkPixbufAnimation parent;
    FrameReader* reader;
    int width, height; // of the frames handed out (the stored size unless a load asked for another)
    int32 framesPerSec;
    GdkPixbuf* first;
};
struct KinorelleAnimationClass {
    GdkPixbufAnimationClass parent_class;
};
struct KinorelleAnimationIter {
    GdkPixbufAnimationIter parent;
    KinorelleAnimation* animation;
    gint64 start;   // microseconds
    gint64 elapsed; // since start, at the last advance
    int32 index;    // the frame shown at elapsed
    GdkPixbuf* pixbuf; // frame pixbufIndex, or null
    int32 pixbufIndex;
};
struct KinorelleAnimationIterClass {
    GdkPixbufAnimationIterClass parent_class;
};

G_END_DECLS

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
G_DEFINE_TYPE(KinorelleAnimation, kinorelle_animation, GDK_TYPE_PIXBUF_ANIMATION)
G_DEFINE_TYPE(KinorelleAnimationIter, kinorelle_animation_iter, GDK_TYPE_PIXBUF_ANIMATION_ITER)
G_GNUC_END_IGNORE_DEPRECATIONS

namespace {

KinorelleAnimation* AsAnimation(gpointer p) { return reinterpret_cast<KinorelleAnimation*>(p); }
KinorelleAnimationIter* AsIter(gpointer p) { return reinterpret_cast<KinorelleAnimationIter*>(p); }

gint64 Microseconds(const GTimeVal* t) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (t != nullptr)
        return gint64{t->tv_sec} * kMicrosecondsPerSecond + t->tv_usec;
    G_GNUC_END_IGNORE_DEPRECATIONS
    return g_get_real_time();
}

// The frame shown elapsed microseconds into the loop, and the microseconds it stays. Frame k
// is shown from k / rate seconds on, exactly; the loop lasts frames / rate seconds.
struct Moment {
    int32 index;
    int delayMs;
};
Moment MomentAt(const KinorelleAnimation* a, gint64 elapsed) {
    const int64_t frames = a->reader->FrameCount();
    const int64_t rate = a->framesPerSec;
    if (elapsed < 0)
        elapsed = 0;
    // In units of 1 / (rate * 10^6) s a frame lasts exactly 10^6 and the loop frames * 10^6.
    __extension__ typedef unsigned __int128 Wide;
    const Wide loop = static_cast<Wide>(frames) * kMicrosecondsPerSecond;
    const Wide at = static_cast<Wide>(elapsed) * static_cast<Wide>(rate) % loop;
    const auto index = static_cast<int64_t>(at / kMicrosecondsPerSecond);
    const Wide next = static_cast<Wide>(index + 1) * kMicrosecondsPerSecond;
    // Whole milliseconds until the next frame, rounded up so that the next advance reaches it.
    const auto ms = static_cast<int64_t>((next - at + static_cast<Wide>(rate) * 1000 - 1) / (static_cast<Wide>(rate) * 1000));
    return {static_cast<int32>(index), static_cast<int>(ms < 1 ? 1 : ms)};
}

gboolean AnimationIsStatic(GdkPixbufAnimation* animation) {
    return AsAnimation(animation)->reader->FrameCount() == 1;
}

GdkPixbuf* AnimationStaticImage(GdkPixbufAnimation* animation) { return AsAnimation(animation)->first; }

void AnimationSize(GdkPixbufAnimation* animation, int* width, int* height) {
    if (width != nullptr)
        *width = AsAnimation(animation)->width;
    if (height != nullptr)
        *height = AsAnimation(animation)->height;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GdkPixbufAnimationIter* AnimationIter(GdkPixbufAnimation* animation, const GTimeVal* start) {
    auto* iter = AsIter(g_object_new(kinorelle_animation_iter_get_type(), nullptr));
    iter->animation = AsAnimation(g_object_ref(animation));
    iter->start = Microseconds(start);
    iter->elapsed = 0;
    iter->index = 0;
    iter->pixbuf = nullptr;
    iter->pixbufIndex = -1;
    return &iter->parent;
}
G_GNUC_END_IGNORE_DEPRECATIONS

void AnimationFinalize(GObject* object) {
    KinorelleAnimation* a = AsAnimation(object);
    delete a->reader;
    a->reader = nullptr;
    g_clear_object(&a->first);
    G_OBJECT_CLASS(kinorelle_animation_parent_class)->finalize(object);
}

int IterDelay(GdkPixbufAnimationIter* iter) {
    const KinorelleAnimationIter* it = AsIter(iter);
    if (it->animation->reader->FrameCount() == 1)
        return -1; // shown for ever
    return MomentAt(it->animation, it->elapsed).delayMs;
}

// The frame of the iterator's moment: the animation's first, else read now. A pixbuf nobody
// else holds is read into again, so a playing animation keeps a frame or two, never more.
GdkPixbuf* IterPixbuf(GdkPixbufAnimationIter* iter) {
    KinorelleAnimationIter* it = AsIter(iter);
    KinorelleAnimation* a = it->animation;
    if (it->index == 0)
        return a->first;
    if (it->pixbuf != nullptr && it->pixbufIndex == it->index)
        return it->pixbuf;
    const bool sameSize = a->width == a->reader->Width() && a->height == a->reader->FrameHeight();
    if (it->pixbuf != nullptr && sameSize && G_OBJECT(it->pixbuf)->ref_count == 1 &&
        a->reader->ReadFrame(it->index, std::span<uint8_t>(gdk_pixbuf_get_pixels(it->pixbuf), a->reader->FrameBytes()))
            .ok()) {
        it->pixbufIndex = it->index;
        return it->pixbuf;
    }
    GdkPixbuf* frame = NewFrame(*a->reader, it->index, a->width, a->height, nullptr);
    if (frame == nullptr) // a file cut short while it plays: the last frame shown stays
        return it->pixbuf != nullptr ? it->pixbuf : a->first;
    g_clear_object(&it->pixbuf);
    it->pixbuf = frame;
    it->pixbufIndex = it->index;
    return frame;
}

gboolean IterLoading(GdkPixbufAnimationIter*) { return FALSE; }

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
gboolean IterAdvance(GdkPixbufAnimationIter* iter, const GTimeVal* now) {
    KinorelleAnimationIter* it = AsIter(iter);
    it->elapsed = Microseconds(now) - it->start;
    if (it->animation->reader->FrameCount() == 1)
        return FALSE;
    const int32 index = MomentAt(it->animation, it->elapsed).index;
    const bool changed = index != it->index;
    it->index = index;
    return changed;
}
G_GNUC_END_IGNORE_DEPRECATIONS

void IterFinalize(GObject* object) {
    KinorelleAnimationIter* it = AsIter(object);
    g_clear_object(&it->pixbuf);
    g_clear_object(&it->animation);
    G_OBJECT_CLASS(kinorelle_animation_iter_parent_class)->finalize(object);
}

// The animation (or, for one frame, the still image as one) of reader, its frames width x
// height; null with the error set.
GdkPixbufAnimation* NewAnimation(FrameReader reader, int width, int height, GError** error) {
    GdkPixbuf* first = NewFrame(reader, 0, width, height, error);
    if (first == nullptr)
        return nullptr;
    if (reader.FrameCount() == 1) {
        GdkPixbufAnimation* still = gdk_pixbuf_non_anim_new(first);
        g_object_unref(first);
        return still;
    }
    auto* a = AsAnimation(g_object_new(kinorelle_animation_get_type(), nullptr));
    a->framesPerSec = reader.FramesPerSec() > 0 ? reader.FramesPerSec() : kDefaultFramesPerSec;
    a->reader = new FrameReader(std::move(reader));
    a->width = width;
    a->height = height;
    a->first = first;
    return &a->parent;
}

// ---- The load of a file and the incremental load ----

std::optional<FrameReader> ReaderOfStream(FILE* f, GError** error) {
    auto reader = FrameReader::OpenDuplicateOf(fileno(f));
    if (!reader) {
        SetError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, reader.status().text());
        return std::nullopt;
    }
    return std::move(*reader);
}

GdkPixbuf* LoadStill(FILE* f, GError** error) {
    try {
        auto reader = ReaderOfStream(f, error);
        if (!reader)
            return nullptr;
        return NewFrame(*reader, 0, reader->Width(), reader->FrameHeight(), error);
    } catch (const std::bad_alloc&) {
        SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "not enough memory");
        return nullptr;
    }
}

GdkPixbufAnimation* LoadAnimation(FILE* f, GError** error) {
    try {
        auto reader = ReaderOfStream(f, error);
        if (!reader)
            return nullptr;
        const int width = reader->Width(), height = reader->FrameHeight();
        return NewAnimation(std::move(*reader), width, height, error);
    } catch (const std::bad_alloc&) {
        SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "not enough memory");
        return nullptr;
    }
}

struct Incremental {
    GdkPixbufModuleSizeFunc size;
    GdkPixbufModulePreparedFunc prepared;
    GdkPixbufModuleUpdatedFunc updated;
    gpointer user;
    int spool = -1; // unlinked temporary file
    int64_t spooled = 0;
};

gpointer BeginLoad(GdkPixbufModuleSizeFunc size, GdkPixbufModulePreparedFunc prepared,
                   GdkPixbufModuleUpdatedFunc updated, gpointer user, GError** error) {
    try {
        gchar* name = nullptr;
        GError* tmpError = nullptr;
        const int fd = g_file_open_tmp("kinorelle-load-XXXXXX", &name, &tmpError);
        if (fd < 0) {
            SetError(error, GDK_PIXBUF_ERROR_FAILED,
                     std::string("cannot make a temporary file for the sequence: ") + tmpError->message);
            g_error_free(tmpError);
            return nullptr;
        }
        g_unlink(name);
        g_free(name);
        auto* c = new Incremental{size, prepared, updated, user};
        c->spool = fd;
        return c;
    } catch (const std::bad_alloc&) {
        SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "not enough memory");
        return nullptr;
    }
}

gboolean LoadIncrement(gpointer context, const guchar* data, guint size, GError** error) {
    auto* c = static_cast<Incremental*>(context);
    while (size > 0) {
        const ssize_t n = ::write(c->spool, data, size < kSpoolChunk ? size : kSpoolChunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            SetError(error, GDK_PIXBUF_ERROR_FAILED,
                     std::string("cannot keep the sequence in a temporary file: ") + g_strerror(errno));
            return FALSE;
        }
        data += n;
        size -= static_cast<guint>(n);
        c->spooled += n;
    }
    return TRUE;
}

gboolean StopLoad(gpointer context, GError** error) {
    std::unique_ptr<Incremental> c(static_cast<Incremental*>(context));
    try {
        auto source = krldoc::FdSource::Adopt(c->spool); // closes the spool with the last reader
        c->spool = -1;
        if (!source) {
            SetError(error, GDK_PIXBUF_ERROR_FAILED, source.status().text());
            return FALSE;
        }
        auto reader = FrameReader::Open(*source);
        if (!reader) {
            SetError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, reader.status().text());
            return FALSE;
        }
        int width = reader->Width(), height = reader->FrameHeight();
        if (c->size != nullptr) {
            c->size(&width, &height, c->user);
            if (width <= 0 || height <= 0) {
                SetError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "the frames asked for have no size");
                return FALSE;
            }
        }
        const bool still = reader->FrameCount() == 1;
        GdkPixbufAnimation* animation = NewAnimation(std::move(*reader), width, height, error);
        if (animation == nullptr)
            return FALSE;
        GdkPixbuf* first = gdk_pixbuf_animation_get_static_image(animation);
        if (c->prepared != nullptr)
            c->prepared(first, still ? nullptr : animation, c->user);
        if (c->updated != nullptr)
            c->updated(first, 0, 0, gdk_pixbuf_get_width(first), gdk_pixbuf_get_height(first), c->user);
        g_object_unref(animation);
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "not enough memory");
        return FALSE;
    }
}

} // namespace

static void kinorelle_animation_class_init(KinorelleAnimationClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = AnimationFinalize;
    GdkPixbufAnimationClass* anim = GDK_PIXBUF_ANIMATION_CLASS(klass);
    anim->is_static_image = AnimationIsStatic;
    anim->get_static_image = AnimationStaticImage;
    anim->get_size = AnimationSize;
    anim->get_iter = AnimationIter;
}
static void kinorelle_animation_init(KinorelleAnimation*) {}
static void kinorelle_animation_iter_class_init(KinorelleAnimationIterClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = IterFinalize;
    GdkPixbufAnimationIterClass* iter = GDK_PIXBUF_ANIMATION_ITER_CLASS(klass);
    iter->get_delay_time = IterDelay;
    iter->get_pixbuf = IterPixbuf;
    iter->on_currently_loading_frame = IterLoading;
    iter->advance = IterAdvance;
}
static void kinorelle_animation_iter_init(KinorelleAnimationIter*) {}

// ---- The entry points gdk-pixbuf looks for ----

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
    // The GTypes above point into this file: it stays loaded once it has been.
    if (module->module != nullptr)
        g_module_make_resident(module->module);
    module->load = LoadStill;
    module->load_animation = LoadAnimation;
    module->begin_load = BeginLoad;
    module->load_increment = LoadIncrement;
    module->stop_load = StopLoad;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
    // The trailer is at the end: no leading bytes to recognise, only the type and extension.
    static GdkPixbufModulePattern signature[] = {{nullptr, nullptr, 0}};
    static gchar name[] = "kinorelle";
    static gchar description[] = "Kinorelle frame sequence";
    static gchar mimeType[] = "application/x-kinorelle";
    static gchar* mimeTypes[] = {mimeType, nullptr};
    static gchar extension[] = "krl";
    static gchar* extensions[] = {extension, nullptr};
    static gchar license[] = "other";
    info->name = name;
    info->signature = signature;
    info->description = description;
    info->mime_types = mimeTypes;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = license;
}

} // extern "C"
