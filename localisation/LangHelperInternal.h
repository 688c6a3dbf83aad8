// Seams of LangHelper for its own tests; the program never calls these.
#pragma once

#include <QString>

namespace langhelper {

// The folder language files are looked up in, ending with "/": the folder of the running
// executable, or the one a test put in its place.
QString programFolder();

// Puts folder in the place of the executable's folder; an empty text undoes that.
void overrideProgramFolder(const QString& folder);

}  // namespace langhelper
