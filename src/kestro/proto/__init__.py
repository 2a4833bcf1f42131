"""Message modules, one per schema file under kestro/proto/."""
