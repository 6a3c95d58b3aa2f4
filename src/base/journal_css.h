// Copyright the libvarnelo authors.
//
// The style sheet for journal messages rendered as HTML; the classes are
// those that the journal rendering puts on each message.

#ifndef VARNELO_BASE_JOURNAL_CSS_H_
#define VARNELO_BASE_JOURNAL_CSS_H_

namespace varnelo {

// A constant text, valid for the life of the process.
const char* JournalCss();

}  // namespace varnelo

#endif  // VARNELO_BASE_JOURNAL_CSS_H_
