// Drops onto the program's windows offered to Qt as copies, at the X11 protocol level.
#pragma once

#include <xcb/xcb.h>

// Qt's X11 drop code offers a widget only the action that the drag's source proposes, so
// answering Copy to a source that proposes Move (a file manager with Shift held) falls back to
// Move, and XdndStatus and XdndFinished tell the source that its files were moved: a file
// manager may then delete them. Rewriting the proposed action of every incoming XdndPosition
// to Copy before Qt reads it makes Copy the action offered and the one answered. A source that
// waits for each XdndStatus before its next XdndPosition, as the XDND protocol asks, never has
// a second position queued for Qt to merge unseen.
// Installs that rewriting once; does nothing on platforms other than X11.
void ProposeCopyInDrops();

// The rewriting of one message: true when it was an XdndPosition (its action now Copy).
bool ProposeCopy(xcb_client_message_event_t& message, xcb_atom_t position, xcb_atom_t copy);
