"""What the fault runs share: checks on the running process (the MCF they play is
device_support.PtyMcf) and the random inputs they send."""

import os


def open_paths(pid):
    """The files that the process holds open, as absolute paths."""
    paths = set()
    folder = f"/proc/{pid}/fd"
    for name in os.listdir(folder):
        try:
            paths.add(os.readlink(os.path.join(folder, name)))
        except OSError:
            pass  # closed in between
    return paths


def random_json(rng, scalar, keys, list_share, most_members, depth=0):
    """A random JSON value at most four levels deep: a scalar from `scalar(rng)`, a list, or
    an object whose member names come from `keys`."""
    if depth > 3 or rng.random() < 0.4:
        return scalar(rng)
    if rng.random() < list_share:
        return [random_json(rng, scalar, keys, list_share, most_members, depth + 1)
                for _ in range(rng.randrange(4))]
    return {rng.choice(keys): random_json(rng, scalar, keys, list_share, most_members, depth + 1)
            for _ in range(rng.randrange(most_members))}


def mutated(rng, units, random_unit, inserts):
    """`units` (a bytearray or a list of characters) with one to five random edits: a unit
    replaced by `random_unit(rng)`, one removed, one of `inserts` put in, or the rest cut."""
    for _ in range(rng.randrange(1, 6)):
        if not units:
            break
        at = rng.randrange(len(units))
        action = rng.randrange(4)
        if action == 0:
            units[at] = random_unit(rng)
        elif action == 1:
            del units[at]
        elif action == 2:
            units.insert(at, rng.choice(inserts))
        else:
            del units[at:]
    return units
