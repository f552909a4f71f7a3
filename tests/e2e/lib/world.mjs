// The program wired to a fake podcast world through the test seams.
import { startWorld } from '../../fakes/world.mjs';
import { pairingBase, pairingHosts } from '../../fakes/pairing.mjs';
import { serve, tempDir } from './program.mjs';

export const hosts = ['feeds.fake.test', 'audio.fake.test', 'cdn.fake.test', 'directory.fake.test'];

// The seam variables that send the program's outbound requests to the world.
export function worldEnv(world, extraHosts = '') {
  const map = [...hosts.map((h, i) => `${h}=203.0.113.${10 + i}@${world.port}`), pairingHosts(world.port)].join(';') + extraHosts;
  return {
    DIZUDOR_TEST_HOSTS: map,
    DIZUDOR_TEST_CA: world.caPath,
    DIZUDOR_TEST_DIRECTORY_BASE: 'https://directory.fake.test',
    DIZUDOR_TEST_PAIRING_BASE: pairingBase,
  };
}

export async function worldAndProgram({ dataDir = tempDir(), extraHosts = '' } = {}) {
  const world = await startWorld();
  const env = worldEnv(world, extraHosts);
  const app = await serve(dataDir, { env });
  return { world, app, env, dataDir };
}
