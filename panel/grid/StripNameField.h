#pragma once

#include <QString>

#include <functional>

class KZTextField;

/** The user-editable pair name of the channel strips: its look, and how it is kept in the
    user defaults under a key per pair. Main thread. */
namespace StripNameField {

/** Gives `field` the strips' look (no border, dark background, light centred text, "</>"
    until a name is known) and makes every edit store the whole text under `key()`. The field
    takes the keyboard only when clicked, and a click anywhere outside it ends its editing. */
void setUp(KZTextField *field, std::function<QString()> key);

/** Shows the name stored under `key`; without a stored name the field keeps its text. */
void load(KZTextField *field, const QString &key);

} // namespace StripNameField
