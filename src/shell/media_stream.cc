/*
 * Wraps part of an open file as a GInputStream by registering a small GObject subclass at run
 * time. media_slice_stream creates the object and attaches a Slice, slice_read moves through it,
 * and slice_finalize deletes it with the last reference.
 */
#include "shell/media_stream.h"

#include <algorithm>

namespace tessaro::shell {

namespace {

struct Slice {
  File file;
  uint64_t offset = 0;
  uint64_t left = 0;
};

// GObject casts between this and its parent, so parent has to come first. It allocates the
// instance without running C++ constructors, hence the pointer to Slice.
struct SliceStream {
  GInputStream parent;
  Slice* slice;
};

struct SliceStreamClass {
  GInputStreamClass parent_class;
};

GType slice_stream_get_type();
// GLib's type macros, spelled out: its G_DEFINE_TYPE casts function types, which this build
// refuses as warnings.
gpointer slice_stream_parent = nullptr;

gssize slice_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  Slice* s = reinterpret_cast<SliceStream*>(stream)->slice;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(count, s->left));
  // By GIO's convention 0 means the end of the stream and -1 an error.
  if (want == 0) return 0;
  auto got = s->file.read_at(s->offset, static_cast<char*>(buffer), want);
  if (!got) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, got.error().text().c_str());
    return -1;
  }
  // A file that shrank ends the stream early; the media element then sees a short answer.
  if (*got == 0) s->left = 0;
  s->offset += *got;
  s->left -= std::min<uint64_t>(*got, s->left);
  return static_cast<gssize>(*got);
}

void slice_finalize(GObject* object) {
  delete reinterpret_cast<SliceStream*>(object)->slice;
  // The parent's finalize goes last, because the chain ends by releasing the object itself.
  G_OBJECT_CLASS(slice_stream_parent)->finalize(object);
}

void slice_class_init(gpointer klass, gpointer) {
  slice_stream_parent = g_type_class_peek_parent(klass);
  G_INPUT_STREAM_CLASS(klass)->read_fn = slice_read;
  G_OBJECT_CLASS(klass)->finalize = slice_finalize;
}

GType slice_stream_get_type() {
  // A type name can be registered only once per process; the static's initialiser runs once, even
  // with several threads calling.
  static GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(SliceStreamClass);
    info.class_init = slice_class_init;
    info.instance_size = sizeof(SliceStream);
    return g_type_register_static(G_TYPE_INPUT_STREAM, "TessaroMediaSliceStream", &info, GTypeFlags(0));
  }();
  return type;
}

}  // namespace

GInputStream* media_slice_stream(File file, uint64_t offset, uint64_t length) {
  auto* stream = static_cast<SliceStream*>(g_object_new(slice_stream_get_type(), nullptr));
  stream->slice = new Slice{std::move(file), offset, length};
  return G_INPUT_STREAM(stream);
}

}  // namespace tessaro::shell
