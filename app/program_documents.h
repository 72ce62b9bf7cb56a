#pragma once
// The desktop program's manual page and bash completion, printed through the
// hidden options --man-page DATE and --completion bash as the other programs
// print theirs. The build runs them before any window system is touched.

namespace corvane {

// True when the command line asks for a document (its first argument is one of
// the hidden options): the program then ends with program_documents' status.
bool asks_for_document(int argc, char** argv);
int program_documents(int argc, char** argv);

}  // namespace corvane
