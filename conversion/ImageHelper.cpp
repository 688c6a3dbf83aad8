#include "ImageHelper.h"

bool ConvertImage(const QString&, const QString&, const QString&, const QString&) { return false; }
