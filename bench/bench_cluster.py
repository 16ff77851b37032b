"""The PostgreSQL cluster the fleet benches run against: a project-local
cluster (scripts/pg.sh) sized so that a million feeds and their indexes stay
in memory, as on a server sized for them, with pg_stat_statements loaded."""

import os
import subprocess


def init(pg_sh, pg_env, pgdir, conf="", hba=""):
    """Makes the cluster in pgdir, stopped, with conf added to its settings
    and hba to its client rules."""
    subprocess.run([pg_sh, "init"], check=True, env=pg_env, stdout=subprocess.DEVNULL)
    subprocess.run([pg_sh, "stop"], check=True, env=pg_env)
    with open(os.path.join(pgdir, "postgresql.conf"), "a") as f:
        f.write("\nshared_preload_libraries = 'pg_stat_statements'\nshared_buffers = '1GB'\n"
                "max_connections = 200\n" + conf)
    if hba:
        with open(os.path.join(pgdir, "pg_hba.conf"), "a") as f:
            f.write(hba)
