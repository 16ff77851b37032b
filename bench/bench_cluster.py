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


def load_feeds(psql, db, users, feeds, url_prefix):
    """Fills the migrated database db with users and feeds, owned by the
    users in turn, each at url_prefix and its number in seven digits, each
    fetched at some moment of the last 30 days; every id is a random one, as
    drumo draws them, so the rows lie in no order of their ids. Then
    vacuums, so that the table is as a long-running one holds it. psql runs
    statements on a database by name."""
    psql(db, f"INSERT INTO users SELECT gen_random_uuid(), now(), now(), 'user ' || i "
             f"FROM generate_series(0, {users - 1}) i",
         "SET session_replication_role = replica", "SET maintenance_work_mem = '512MB'",
         f"INSERT INTO feeds (id, created_at, updated_at, name, url, user_id, last_fetched_at) "
         f"SELECT gen_random_uuid(), now(), now(), 'feed ' || j, '{url_prefix}' || lpad(j::text, 7, '0'), "
         f"owner.id, now() - random() * interval '30 days' FROM generate_series(1, {feeds}) j "
         f"JOIN (SELECT id, row_number() OVER () - 1 AS n FROM users) owner ON owner.n = j % {users}",
         "VACUUM (FREEZE, ANALYZE) feeds", "VACUUM ANALYZE users", "CREATE EXTENSION pg_prewarm")
