-- The gateway database schema (MariaDB / MySQL).
--
-- {prefix} stands for the configured table prefix (db_prefix of bv.conf)
-- and is replaced when the schema is loaded, for example:
--   sed 's/{prefix}/bv_/g' schema/schema.sql | mariadb gateway
-- Each statement ends with ";" at the end of its line.
--
-- Encrypted columns hold RSA-encrypted values (Base64 text of 256-byte
-- RSA-OAEP blocks, up to 2732 characters for 8 blocks) and are TEXT. Flags
-- are one character, 'Y' or 'N'. Times written by the database are
-- DATETIME; times written by the library as seconds since the epoch are
-- BIGINT.

-- Name/value rows: global settings, cluster settings, node fingerprints.
-- A name may appear more than once; readers handle rows in the order read.
CREATE TABLE IF NOT EXISTS `{prefix}settings` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(64) NOT NULL,
  `value` MEDIUMTEXT NULL,
  PRIMARY KEY (`id`),
  KEY `name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- LDAP directories; uris, binddn, bindpass, basedn and filter are encrypted.
CREATE TABLE IF NOT EXISTS `{prefix}ldap` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(255) NOT NULL DEFAULT '',
  `timeout` INT NULL DEFAULT 10,
  `starttls` CHAR(1) NOT NULL DEFAULT 'N',
  `uris` TEXT NULL,
  `binddn` TEXT NULL,
  `bindpass` TEXT NULL,
  `basedn` TEXT NULL,
  `filter` TEXT NULL,
  `uidattr` VARCHAR(255) NULL,
  `active` CHAR(1) NOT NULL DEFAULT 'Y',
  `rank` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `active_rank` (`active`, `rank`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Per-user preferences of the login shell, as name/value rows.
CREATE TABLE IF NOT EXISTS `{prefix}preferences` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NOT NULL,
  `name` VARCHAR(64) NOT NULL,
  `value` TEXT NULL,
  PRIMARY KEY (`id`),
  KEY `user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Statements waiting to be replayed on the cluster peer, in order.
-- qstring holds a statement byte for byte, whatever bytes its values hold
-- (a character set column refuses bytes that are not valid text in it), so
-- it must be binary; its length is bounded only by max_allowed_packet,
-- which must take the queue INSERT of up to twice the statement's length.
CREATE TABLE IF NOT EXISTS `{prefix}qlogs` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `qstring` LONGBLOB NOT NULL,
  `created` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Access rights: functions, granted to user groups and set per user.
CREATE TABLE IF NOT EXISTS `{prefix}acl_functions` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `module_id` INT NOT NULL DEFAULT 1,
  `name` VARCHAR(64) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `module_name` (`module_id`, `name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `{prefix}usergroup_func_acls` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `usergroup_id` INT NOT NULL,
  `func_id` INT NOT NULL,
  PRIMARY KEY (`id`),
  KEY `usergroup_id` (`usergroup_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `{prefix}user_func_acls` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NOT NULL,
  `func_id` INT NOT NULL,
  `access` CHAR(1) NULL DEFAULT 'Y',
  PRIMARY KEY (`id`),
  KEY `user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Command guard rules: regex holds a Base64 regular expression, or a hash
-- when hashed is 'Y'.
CREATE TABLE IF NOT EXISTS `{prefix}commands` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(255) NULL DEFAULT '',
  `regex` TEXT NULL,
  `hashed` CHAR(1) NULL DEFAULT 'N',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `{prefix}commandgroup_commands` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `commandgroup_id` INT NOT NULL,
  `command_id` INT NOT NULL,
  PRIMARY KEY (`id`),
  KEY `commandgroup_id` (`commandgroup_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Managed servers. password, switch_pass, ssh_key and passphrase are
-- encrypted. host_id is the server it runs on (0 for none); this is the
-- only table with a host_id column.
CREATE TABLE IF NOT EXISTS `{prefix}servers` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(100) NOT NULL DEFAULT '',
  `host_id` INT NOT NULL DEFAULT 0,
  `servergroup_id` INT NULL,
  `password` TEXT NULL,
  `enable_ssh` CHAR(1) NULL DEFAULT 'Y',
  `ssh_port` INT NULL,
  `ssh_user` VARCHAR(32) NULL,
  `comments` VARCHAR(1023) NULL,
  `rackid` VARCHAR(20) NULL,
  `machineid` VARCHAR(20) NULL,
  `fingerprint` VARCHAR(40) NULL,
  `controlpanel_id` INT NULL,
  `switch_user` VARCHAR(32) NULL,
  `switch_pass` TEXT NULL,
  `switch_sudo` CHAR(1) NULL DEFAULT 'N',
  `prompt1` VARCHAR(50) NULL,
  `prompt2` VARCHAR(50) NULL,
  `prompt3` VARCHAR(50) NULL,
  `tunnel_host` VARCHAR(100) NULL,
  `use_dns` CHAR(1) NULL,
  `datacenter_id` INT NULL,
  `ssh_key` MEDIUMTEXT NULL,
  `passphrase` TEXT NULL,
  `ssh_private_key_id` INT NULL,
  `keep_password` CHAR(1) NULL DEFAULT 'N',
  PRIMARY KEY (`id`),
  KEY `name` (`name`),
  KEY `servergroup_id` (`servergroup_id`),
  KEY `host_id` (`host_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Addresses of the servers: main is 1 for the main address, 0 otherwise.
CREATE TABLE IF NOT EXISTS `{prefix}ips` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `server_id` INT NOT NULL,
  `ip` VARCHAR(45) NOT NULL,
  `main` TINYINT NOT NULL DEFAULT 1,
  PRIMARY KEY (`id`),
  KEY `server_id` (`server_id`),
  KEY `ip` (`ip`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Saved private keys shared between servers; ssh_key and passphrase are
-- encrypted.
CREATE TABLE IF NOT EXISTS `{prefix}ssh_private_keys` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(100) NOT NULL DEFAULT '',
  `ssh_key` MEDIUMTEXT NULL,
  `passphrase` TEXT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `{prefix}controlpanels` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `protocol` VARCHAR(10) NULL,
  `port` VARCHAR(5) NULL,
  `request_uri` VARCHAR(255) NULL,
  `request_method` VARCHAR(10) NULL,
  `user_field` VARCHAR(64) NULL,
  `username` VARCHAR(64) NULL,
  `passwd_field` VARCHAR(64) NULL,
  `extra_vars` VARCHAR(255) NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `{prefix}datacenters` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(20) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `{prefix}servergroups` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(100) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Which servers a user may reach: server groups granted to user groups,
-- server groups and single servers granted ('Y') or denied ('N') per user.
CREATE TABLE IF NOT EXISTS `{prefix}usergroup_servergroup_acls` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `usergroup_id` INT NOT NULL,
  `servergroup_id` INT NOT NULL,
  PRIMARY KEY (`id`),
  KEY `usergroup_id` (`usergroup_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `{prefix}user_servergroup_acls` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NOT NULL,
  `servergroup_id` INT NOT NULL,
  `access` CHAR(1) NOT NULL DEFAULT 'Y',
  PRIMARY KEY (`id`),
  KEY `user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `{prefix}user_server_acls` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NOT NULL,
  `server_id` INT NOT NULL,
  `access` CHAR(1) NOT NULL DEFAULT 'Y',
  PRIMARY KEY (`id`),
  KEY `user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Shared SSH accounts of the managed servers; password, ssh_private_key and
-- ssh_passphrase are encrypted.
CREATE TABLE IF NOT EXISTS `{prefix}ssh_users` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `username` VARCHAR(32) NOT NULL,
  `password` TEXT NULL,
  `ssh_private_key` MEDIUMTEXT NULL,
  `ssh_passphrase` TEXT NULL,
  `unmanaged` CHAR(1) NOT NULL DEFAULT 'N',
  PRIMARY KEY (`id`),
  KEY `username` (`username`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Gateway users. priv holds the security-code counter; gac_last the SHA-1
-- (hexadecimal) of the last accepted authenticator code.
CREATE TABLE IF NOT EXISTS `{prefix}users` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `username` VARCHAR(32) NOT NULL DEFAULT '',
  `email` VARCHAR(256) NULL,
  `usergroup_id` INT NOT NULL DEFAULT 0,
  `ldap_id` INT NOT NULL DEFAULT 0,
  `ssh_user_id` INT NOT NULL DEFAULT 0,
  `commandgroup_id` INT NOT NULL DEFAULT 0,
  `status` INT NULL DEFAULT 1,
  `suspend_reason` VARCHAR(1024) NULL,
  `priv` INT NOT NULL DEFAULT 0,
  `last_login_at` DATETIME NULL,
  `last_login_from` VARCHAR(45) NULL,
  `last_login_type` CHAR(1) NULL,
  `last_activity` BIGINT NOT NULL DEFAULT 0,
  `gac_ts` BIGINT NOT NULL DEFAULT 0,
  `gac_last` VARCHAR(1024) NULL,
  PRIMARY KEY (`id`),
  KEY `username` (`username`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per login attempt or other authentication event.
CREATE TABLE IF NOT EXISTS `{prefix}authlogs` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `interface` VARCHAR(16) NOT NULL DEFAULT '',
  `created` DATETIME NOT NULL,
  `uid` INT UNSIGNED NULL,
  `username` VARCHAR(255) NULL,
  `user_id` INT NULL,
  `usergroup_id` INT NULL,
  `email` VARCHAR(255) NULL,
  `type` VARCHAR(64) NULL,
  `status` VARCHAR(64) NULL,
  `expiry` DATETIME NULL,
  `reason` VARCHAR(1024) NULL,
  `mode` VARCHAR(64) NULL,
  `client_addr` VARCHAR(64) NULL,
  `server_addr` VARCHAR(64) NULL,
  `node` VARCHAR(100) NULL,
  `nodestate` VARCHAR(16) NULL,
  PRIMARY KEY (`id`),
  KEY `created` (`created`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Activity records: connections to the gateway, from the gateway to
-- servers, file copies, recorded session logs and action records.
CREATE TABLE IF NOT EXISTS `{prefix}gwactivity_logs` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `uid` INT NULL,
  `user_id` INT NULL,
  `remote_ip` VARCHAR(50) NULL,
  `remote_port` VARCHAR(5) NULL,
  `local_ip` VARCHAR(50) NULL,
  `local_port` VARCHAR(5) NULL,
  `status` VARCHAR(64) NULL,
  `login_time` DATETIME NULL,
  `idle_time` INT NULL,
  `remote_time` INT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `{prefix}serveractivity_logs` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NULL,
  `server_id` INT NULL,
  `gwactivity_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `type` VARCHAR(64) NULL,
  `status` VARCHAR(64) NULL,
  `login_time` DATETIME NULL,
  `input_idle_time` INT NULL,
  `output_idle_time` INT NULL,
  PRIMARY KEY (`id`),
  KEY `gwactivity_id` (`gwactivity_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `{prefix}scplogs` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NULL,
  `src_server_id` INT NULL,
  `dst_server_id` INT NULL,
  `gwactivity_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `src_file_path` VARCHAR(4096) NULL,
  `dst_file_path` VARCHAR(4096) NULL,
  `bytes` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `status` VARCHAR(64) NULL,
  `start_time` DATETIME NULL,
  PRIMARY KEY (`id`),
  KEY `gwactivity_id` (`gwactivity_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `{prefix}sshlogs` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NULL,
  `server_id` INT NULL,
  `serveractivity_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `ssh_user` VARCHAR(64) NULL,
  `type` VARCHAR(64) NULL,
  `status` VARCHAR(16) NULL,
  `file` VARCHAR(255) NULL,
  `encryption` INT NULL,
  `mexecid` VARCHAR(64) NULL,
  `created` DATETIME NULL,
  PRIMARY KEY (`id`),
  KEY `serveractivity_id` (`serveractivity_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `{prefix}blogs` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `object` VARCHAR(255) NULL,
  `action` VARCHAR(255) NULL,
  `param` TEXT NULL,
  `created` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
