/*
 * Checks when holders of GLib handles give their references back, by counting in plain integers
 * how often GLib destroys what they held. A GObject reports its end through a weak reference, a
 * source and a byte buffer through their destroy callbacks. Each count is read while a holder
 * still lives and again after its block closes, so both an early release and a missing one show.
 */
#include "platform/glib/gobject_ptr.h"

#include <gtest/gtest.h>

namespace {

// Counts finalizations through a weak reference, which GLib calls as the last reference goes.
void note_finalized(gpointer count, GObject*)
{
    ++*static_cast<int*>(count);
}

// The caller owns the one reference of the returned object; the weak reference keeps nothing
// alive. `finalized` must outlive the object, since its address is written to at the end.
GObject* watched_object(int& finalized)
{
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    g_object_weak_ref(object, note_finalized, &finalized);
    return object;
}

} // namespace

TEST(GObjectPtr, AnAdoptedObjectGoesWithItsHolder)
{
    int finalized = 0;
    {
        const auto held = glib::adopt_ref(watched_object(finalized));
        EXPECT_EQ(finalized, 0);
    }
    EXPECT_EQ(finalized, 1);
}

TEST(GObjectPtr, ABorrowedObjectOutlivesItsHolderUntilTheLenderLetsGo)
{
    int finalized = 0;
    GObject* lender = watched_object(finalized);
    {
        const auto held = glib::add_ref(lender);
        EXPECT_EQ(held.get(), lender);
    }
    EXPECT_EQ(finalized, 0);
    // Traced by count: the lender's reference and this one make two, the unref leaves one, and the
    // reset drops the last.
    auto held = glib::add_ref(lender);
    g_object_unref(lender);
    EXPECT_EQ(finalized, 0);
    held.reset();
    EXPECT_EQ(finalized, 1);
    EXPECT_FALSE(glib::add_ref(static_cast<GObject*>(nullptr)));
}

TEST(GObjectPtr, OtherGLibHandlesAreReleasedByTheirOwnFunction)
{
    // A source's callback data is destroyed as the source itself goes, with its last reference.
    int destroyed = 0;
    {
        const glib::GSourcePtr source(g_idle_source_new());
        g_source_set_callback(
            source.get(), [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, &destroyed,
            [](gpointer count) { ++*static_cast<int*>(count); });
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);

    int freed = 0;
    {
        static const char text[] = "bytes";
        // GLib keeps the pointer to `text` without copying it, and calls the function once, when
        // the last reference goes. The two holders therefore give a count of 1, not 2.
        const glib::GBytesPtr bytes(g_bytes_new_with_free_func(
            text, sizeof text, [](gpointer count) { ++*static_cast<int*>(count); }, &freed));
        const glib::GBytesPtr second(g_bytes_ref(bytes.get()));
        EXPECT_EQ(freed, 0);
    }
    EXPECT_EQ(freed, 1);

    // Leaks here would show under the sanitizer build's leak checker.
    const glib::GMainContextPtr context(g_main_context_new());
    const glib::GMainLoopPtr loop(g_main_loop_new(context.get(), FALSE));
    const glib::GCharPtr text(g_strdup("text"));
    const glib::GErrorPtr error(g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_NOENT, "missing"));
    EXPECT_STREQ(text.get(), "text");
    EXPECT_STREQ(error->message, "missing");
}
