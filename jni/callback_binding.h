// The callback binding: the method identifiers of ZvtD's callbacks and of Thread.interrupted,
// looked up by initNative and read by the event loop. Nothing here is exported.
#ifndef ZVT_CALLBACK_BINDING_H
#define ZVT_CALLBACK_BINDING_H

#include <jni.h>
#include <stdint.h>

#include "zvt_protocol.h"

namespace zvt {

// One complete, immutable table per successful binding step. The step fills a table of its own
// and publishes it only when every lookup succeeded; a loop takes the published table once per
// run and uses it for the whole run, so it never sees a table being written, and a failed step
// leaves the previous one in use. A published table is never freed: a loop may still use it.
struct CallbackBinding {
    jclass thread_class;
    jmethodID interrupted;
    // nativeCallback (bound, never called), then one per event word, from the first event on.
    jmethodID must_exist;
    jmethodID events[zvt_protocol::kEventCount];
    const CallbackBinding *previous;

    jmethodID method(const zvt_protocol::Event &event) const {
        return events[event.word - zvt_protocol::kFirstEvent];
    }
};

// The published table, or null before the first successful binding step.
const CallbackBinding *publishedBinding();

}  // namespace zvt

#endif  // ZVT_CALLBACK_BINDING_H
