// Copyright the libvarnelo authors.
//
// OptionErrorMessage: the text of an error that the option parser threw.
//
// Boost.Program_options builds the text of its errors by replacing each
// placeholder of the message template ("%value%", "%canonical_option%",
// ...) by its value, over and over until the placeholder is gone; a value
// that holds its own placeholder ("readdir-chunk-size = %value%") would be
// substituted for ever. Here each '%' of the values is replaced by a byte
// that neither the values nor the template hold while the parser builds
// the text, and put back after, so that the values stand in the message
// as they were given. Other exceptions give their what().
//
//   } catch (std::exception& e) {
//     throw InvalidCommandLineParametersException(OptionErrorMessage(e));
//   }
//
// Thread-safety: the error's values are changed and restored inside the
// call; no other thread may use the error meanwhile.

#ifndef VARNELO_OPTIONS_OPTION_ERROR_H_
#define VARNELO_OPTIONS_OPTION_ERROR_H_

#include <exception>
#include <string>

namespace varnelo {

std::string OptionErrorMessage(std::exception& error);

}  // namespace varnelo

#endif  // VARNELO_OPTIONS_OPTION_ERROR_H_
